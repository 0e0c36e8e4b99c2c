// A certificate authority for the tests, made on the spot with OpenSSL: a
// CA certificate and server certificates it signs, written as PEM files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::server::test {

class TestCA {
 public:
  // A new CA (an EC P-256 key, valid for a day) in a new temporary folder,
  // removed with the object. Its certificate is at caFile().
  TestCA();
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  const std::string& dir() const { return dir_; }
  std::string caFile() const { return dir_ + "/ca.pem"; }

  struct Issued {
    std::string certFile;  // the server certificate, then the CA's (a chain)
    std::string keyFile;
    long serial = 0;
  };
  // A server certificate for `names` (DNS names or IP addresses) with the
  // given serial, written as <stem>.pem and <stem>.key.
  Issued issue(const std::string& stem, const std::vector<std::string>& names, long serial);

  struct State;

 private:
  std::string dir_;
  std::unique_ptr<State> state_;
};

// One TLS connection to 127.0.0.1:port, checked against `caFile` for the
// name `host`: the serial number of the certificate presented (-1 when the
// handshake fails, an untrusted certificate say) and, when `request` is
// given, what the server sent back until it closed (30 s at most).
struct TlsAnswer {
  long serial = -1;
  std::string text;
};
TlsAnswer tlsExchange(std::uint16_t port, const std::string& caFile, const std::string& host,
                      const std::string& request);
inline long presentedSerial(std::uint16_t port, const std::string& caFile, const std::string& host = "localhost") {
  return tlsExchange(port, caFile, host, "").serial;
}

}  // namespace quorvel::server::test

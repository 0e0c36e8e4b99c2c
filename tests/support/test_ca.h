// A throwaway certificate authority for TLS tests: a CA certificate and one
// server certificate signed by it, generated in memory at run time and written
// as PEM files into a fresh private temp directory that the destructor removes.
// No key material is ever committed.
#pragma once

#include <string>
#include <vector>

namespace quorvel::testsupport {

class TestCA {
 public:
  // The server certificate carries these DNS names and IP addresses as
  // subject alternative names. Throws std::runtime_error when OpenSSL or the
  // file system fails (a test then fails with that text).
  explicit TestCA(std::vector<std::string> dnsNames = {"localhost"},
                  std::vector<std::string> ipAddresses = {"127.0.0.1", "::1"});
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  // PEM of the CA certificate: what a client trusts (e.g. via SSL_CERT_FILE).
  const std::string& caFile() const { return caFile_; }
  // PEM of the server certificate.
  const std::string& certFile() const { return certFile_; }
  // PEM of the server's private key (mode 0600).
  const std::string& keyFile() const { return keyFile_; }
  // The directory holding the three files.
  const std::string& directory() const { return dir_; }

 private:
  std::string dir_;
  std::string caFile_;
  std::string certFile_;
  std::string keyFile_;
};

}  // namespace quorvel::testsupport

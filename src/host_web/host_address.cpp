/*
 * Splits a listen address into IP and port, spells such a pair back as host names, and makes and
 * compares hex tokens. parseListen checks shape, port, then address, and quotes the input in each
 * error. hostNames builds on hostPort's spelling. The functions share no state.
 */
#include "host_web/host_address.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <charconv>

namespace quorvel::host_web {

namespace net = boost::asio;
using boost::system::error_code;

Result<ListenAddress> parseListen(const std::string& text) {
  std::string host;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The size test must precede the index. For "[::1]:8080" close is 4, so host is "::1" and port
    // "8080".
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return fail("listen address \"" + text + "\": expected [address]:port");
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    // A second colon means an unbracketed IPv6 address, where the port's start would be ambiguous.
    if (colon == std::string::npos || text.find(':') != colon) {
      return fail("listen address \"" + text + "\": expected address:port");
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first non-digit, so comparing end rejects "80x". Port 0 passes.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return fail("listen address \"" + text + "\": bad port");
  }
  ListenAddress out;
  out.port = static_cast<std::uint16_t>(value);
  // Matched literally, without a resolver, and always IPv4.
  if (host == "localhost") {
    out.ip = net::ip::address_v4::loopback();
  } else {
    error_code parseErr;
    out.ip = net::ip::make_address(host, parseErr);
    if (parseErr) return fail("listen address \"" + text + "\": not an IP address");
  }
  if (!out.ip.is_loopback()) {
    return fail("listen address \"" + text + "\": only loopback addresses are allowed (127.0.0.1, ::1)");
  }
  return out;
}

std::string hostPort(const net::ip::address& ip, std::uint16_t port) {
  std::string h = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
  return h + ":" + std::to_string(port);
}

std::vector<std::string> hostNames(const net::ip::address& ip, std::uint16_t port) {
  std::vector<std::string> out;
  for (std::string name : {hostPort(ip, port), "localhost:" + std::to_string(port)}) {
    out.push_back(name);
    // Cutting at the last colon keeps IPv6 brackets: "[::1]:80" gives "[::1]".
    if (port == 80) out.push_back(name.substr(0, name.rfind(':')));
  }
  return out;
}

std::string randomToken() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

bool sameSecret(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp needs equal lengths. Two empty strings never match, so randomToken's failure
  // result admits nobody.
  return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quorvel::host_web

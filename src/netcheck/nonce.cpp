// Probe nonces from the system's CSPRNG (through OpenSSL).
#include <openssl/rand.h>

#include <array>
#include <random>

#include "netcheck/netcheck.h"

namespace quorvel::netcheck {

std::string newProbeNonce() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // OpenSSL could not seed itself: the operating system's source then.
    std::random_device device;
    for (auto& b : bytes) b = static_cast<unsigned char>(device());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

}  // namespace quorvel::netcheck

/*
 * Two helpers for account stores: one hashes a bearer secret to the digest kept in its place, the
 * other picks unused fixed ports from a range.
 */
#include "store.h"

#include <openssl/sha.h>

namespace quorvel::server {

std::string SecretDigest(std::string_view secret) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

Result<std::vector<std::int64_t>> PickFreePorts(const std::set<std::int64_t>& taken, PortRange range, int count) {
  std::vector<std::int64_t> out;
  // The counter is 64-bit, so a range ending at 65535 still ends the loop; a 16-bit one would wrap
  // to 0.
  for (std::int64_t p = range.First; p <= range.Last && static_cast<int>(out.size()) < count; ++p) {
    if (p >= 1 && !taken.count(p)) out.push_back(p);
  }
  if (static_cast<int>(out.size()) < count) {
    return fail("fixed port range " + std::to_string(range.First) + "-" + std::to_string(range.Last) +
                " has too few free ports (" + std::to_string(count) + " needed)");
  }
  return out;
}

}  // namespace quorvel::server

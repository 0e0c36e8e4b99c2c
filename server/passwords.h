// Password hashes and random secrets of the server.
//
// Passwords are stored as salted scrypt hashes in one text:
//   $scrypt$ln=15,r=8,p=1$<salt, base64>$<hash, base64>
// and checked by recomputing the hash and comparing in constant time; a
// password is never compared or stored in the clear.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::server {

// A new hash of `password` with a fresh 16-byte salt.
Result<std::string> HashPassword(std::string_view password);

// Checks that `encoded` is a hash this service can verify (format and
// bounded cost parameters).
Status CheckPasswordHash(std::string_view encoded);

// True when `password` matches `encoded`; an error when `encoded` is not a
// usable hash.
Result<bool> VerifyPassword(std::string_view password, std::string_view encoded);

// `bytes` random bytes from the system's generator, base64url without padding.
std::string RandomToken(std::size_t bytes);

std::string Base64Encode(std::string_view data, bool url);
Result<std::string> Base64Decode(std::string_view text);

}  // namespace quorvel::server

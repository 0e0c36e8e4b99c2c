/*
 * Makes and checks salted scrypt password hashes, and supplies the base64 coding and random tokens
 * that go with them. HashPassword draws a salt, derives the hash and writes cost, salt and hash
 * into one text; VerifyPassword reads that text back through parse, derives again with the same
 * cost and salt, and compares. Because the cost travels with each hash, changing the defaults
 * leaves stored hashes verifiable. The functions share no mutable state of their own, and parse
 * checks the cost bounds before scrypt runs on a stored hash.
 */
#include "passwords.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <stdexcept>
#include <vector>

namespace quorvel::server {
namespace {

// Cost of new hashes: N = 2^15, r = 8, p = 1 (32 MiB, a fraction of a second).
constexpr int kDefaultLogN = 15;
constexpr int kDefaultR = 8;
constexpr int kDefaultP = 1;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
// Verification refuses costs above these bounds, so a users file cannot make
// one login take minutes or gigabytes.
constexpr int kMaxLogN = 20;
constexpr int kMaxR = 16;
constexpr int kMaxP = 4;

// Salt and hash are raw bytes here; base64 exists only in the encoded text. HashPassword leaves
// `hash` empty and uses just the cost and salt.
struct Params {
  int logN = 0, r = 0, p = 0;
  std::string salt, hash;
};

Result<std::string> scrypt(std::string_view password, std::string_view salt, const Params& pr, std::size_t len) {
  std::string out(len, '\0');
  // The cost is kept as a logarithm: ln=15 gives n = 32768. With r=8 and p=1 the limit below is
  // then 64 MiB plus 1 MiB. The shift relies on logN being small, which parse enforces for stored
  // hashes.
  const std::uint64_t n = std::uint64_t{1} << pr.logN;
  // scrypt needs 128 * r * N bytes (plus a little); allow twice that.
  const std::uint64_t maxmem =
      256 * static_cast<std::uint64_t>(pr.r) * n * static_cast<std::uint64_t>(pr.p) + (1 << 20);
  if (EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char*>(salt.data()), salt.size(),
                     n, static_cast<std::uint64_t>(pr.r), static_cast<std::uint64_t>(pr.p), maxmem,
                     reinterpret_cast<unsigned char*>(out.data()), out.size()) != 1) {
    return fail("scrypt failed");
  }
  return out;
}

// Accepts only a number that fills the whole text: "15x" fails because parsing stops before the
// end, and empty or overflowing input fails through `ec`.
bool parseInt(std::string_view s, int& out) {
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

Result<Params> parse(std::string_view encoded) {
  const auto bad = [] { return fail("password hash is not of the form $scrypt$ln=N,r=R,p=P$salt$hash"); };
  constexpr std::string_view prefix = "$scrypt$";
  if (!encoded.starts_with(prefix)) return bad();
  std::string_view rest = encoded.substr(prefix.size());
  std::vector<std::string_view> parts;
  while (true) {
    auto pos = rest.find('$');
    parts.push_back(rest.substr(0, pos));
    if (pos == std::string_view::npos) break;
    rest.remove_prefix(pos + 1);
  }
  // Cost, salt and hash, in that order; a further '$', even at the very end, makes a fourth part
  // and is refused.
  if (parts.size() != 3) return bad();
  Params pr;
  std::string_view params = parts[0];
  // The three keys may come in any order, but each must appear; the flags tell a missing key from
  // a value of 0.
  bool haveN = false, haveR = false, haveP = false;
  while (!params.empty()) {
    auto comma = params.find(',');
    std::string_view item = params.substr(0, comma);
    params = comma == std::string_view::npos ? std::string_view() : params.substr(comma + 1);
    auto eq = item.find('=');
    if (eq == std::string_view::npos) return bad();
    std::string_view key = item.substr(0, eq), value = item.substr(eq + 1);
    int v = 0;
    if (!parseInt(value, v)) return bad();
    if (key == "ln")
      pr.logN = v, haveN = true;
    else if (key == "r")
      pr.r = v, haveR = true;
    else if (key == "p")
      pr.p = v, haveP = true;
    else
      return bad();
  }
  if (!haveN || !haveR || !haveP) return bad();
  if (pr.logN < 1 || pr.logN > kMaxLogN || pr.r < 1 || pr.r > kMaxR || pr.p < 1 || pr.p > kMaxP) {
    return fail("password hash cost is outside ln=1..20, r=1..16, p=1..4");
  }
  auto salt = Base64Decode(parts[1]);
  auto hash = Base64Decode(parts[2]);
  // The minimum hash length matters because VerifyPassword compares only as many bytes as are
  // stored: a very short hash would match many passwords.
  if (!salt || !hash || salt->size() < 8 || hash->size() < 16 || hash->size() > 64) return bad();
  pr.salt = std::move(*salt);
  pr.hash = std::move(*hash);
  return pr;
}

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

std::string Base64Encode(std::string_view data, bool url) {
  const char* alphabet = url ? kUrl : kStd;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (std::uint8_t(data[i]) << 16) | (std::uint8_t(data[i + 1]) << 8) | std::uint8_t(data[i + 2]);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One or two bytes left over become two or three characters, without '=' padding. The single
  // byte 0x4D gives indexes 19 and 16, so "TQ".
  if (i + 1 == data.size()) {
    std::uint32_t v = std::uint8_t(data[i]) << 16;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
  } else if (i + 2 == data.size()) {
    std::uint32_t v = (std::uint8_t(data[i]) << 16) | (std::uint8_t(data[i + 1]) << 8);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
  }
  return out;
}

// Takes both alphabets, with or without trailing '='; other characters, whitespace included, are
// an error.
Result<std::string> Base64Decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+' || c == '-')
      v = 62;
    else if (c == '/' || c == '_')
      v = 63;
    else
      return fail("invalid base64");
    // `bits` counts the bits not yet output: over four characters it goes 6, 4, 2, 0, giving three
    // bytes. Older bits shift out of the top of `acc` harmlessly.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Six bits left mean a lone last character, which cannot hold a byte. Two or four left over are
  // ignored.
  if (bits >= 6) return fail("invalid base64");
  return out;
}

// The text is longer than `bytes`: 32 bytes give 43 characters. Failure throws, whereas
// HashPassword returns an error.
std::string RandomToken(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1) {
    // Without a working random generator no session or token is safe.
    throw std::runtime_error("random generator failed");
  }
  return Base64Encode(raw, true);
}

Result<std::string> HashPassword(std::string_view password) {
  Params pr{kDefaultLogN, kDefaultR, kDefaultP, {}, {}};
  pr.salt.resize(kSaltBytes);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(pr.salt.data()), static_cast<int>(pr.salt.size())) != 1) {
    return fail("random generator failed");
  }
  auto hash = scrypt(password, pr.salt, pr, kHashBytes);
  if (!hash) return fail(hash.error());
  return "$scrypt$ln=" + std::to_string(pr.logN) + ",r=" + std::to_string(pr.r) + ",p=" + std::to_string(pr.p) + "$" +
         Base64Encode(pr.salt, false) + "$" + Base64Encode(*hash, false);
}

Status CheckPasswordHash(std::string_view encoded) {
  auto pr = parse(encoded);
  if (!pr) return fail(pr.error());
  return {};
}

Result<bool> VerifyPassword(std::string_view password, std::string_view encoded) {
  auto pr = parse(encoded);
  if (!pr) return fail(pr.error());
  // Deriving exactly as many bytes as are stored keeps both buffers the same length for the
  // comparison below.
  auto hash = scrypt(password, pr->salt, *pr, pr->hash.size());
  if (!hash) return fail(hash.error());
  return CRYPTO_memcmp(hash->data(), pr->hash.data(), hash->size()) == 0;
}

}  // namespace quorvel::server

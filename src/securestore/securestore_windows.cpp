// Protected storage on Windows: the system's Data Protection for the current
// user (CryptProtectData / CryptUnprotectData). The blob is the system's own,
// stored unchanged; only the same user on the same profile opens it, and a
// changed byte fails the integrity check. The calls never wait on anything
// but the local security service, so the Context variants need no helper
// thread: they give up only before starting.
#include <windows.h>
// After windows.h, which it needs.
#include <dpapi.h>

#include <atomic>

#include "base/platform_text.h"
#include "securestore/securestore.h"

namespace quorvel::securestore {

namespace {

DATA_BLOB blobOf(std::span<const std::uint8_t> bytes) {
  DATA_BLOB in{};
  in.cbData = static_cast<DWORD>(bytes.size());
  in.pbData = const_cast<BYTE*>(reinterpret_cast<const BYTE*>(bytes.data()));
  return in;
}

// Copies the system's output blob and releases it.
Bytes takeBlob(DATA_BLOB& out) {
  Bytes copy(out.pbData, out.pbData + out.cbData);
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return copy;
}

std::atomic<bool> noticeGiven{false};

}  // namespace

Result<Bytes> Protect(std::span<const std::uint8_t> plain) {
  if (plain.empty()) return fail("securestore: empty payload");
  if (plain.size() > MAXDWORD) return fail("securestore protect: payload too large");
  DATA_BLOB in = blobOf(plain);
  DATA_BLOB out{};
  // Never a prompt: the headless mode has nobody to answer one.
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return fail("securestore protect: " + windowsErrorText(GetLastError()));
  }
  return takeBlob(out);
}

Result<Bytes> Unprotect(std::span<const std::uint8_t> sealed) {
  if (sealed.empty()) return fail("securestore: empty payload");
  if (sealed.size() > MAXDWORD) return fail("securestore unprotect: payload too large");
  DATA_BLOB in = blobOf(sealed);
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return fail("securestore unprotect: " + windowsErrorText(GetLastError()));
  }
  return takeBlob(out);
}

Result<Bytes> Protect(std::span<const std::uint8_t> plain, const Context& ctx) {
  if (auto e = ctx.err()) return fail(*e);
  return Protect(plain);
}

Result<Bytes> Unprotect(std::span<const std::uint8_t> sealed, const Context& ctx) {
  if (auto e = ctx.err()) return fail(*e);
  return Unprotect(sealed);
}

std::optional<std::string> TakeProtectionNotice() {
  if (noticeGiven.exchange(true)) return std::nullopt;
  return std::string("saved login protected by Windows Data Protection (DPAPI) for the current user");
}

}  // namespace quorvel::securestore

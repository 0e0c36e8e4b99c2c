// Protected storage: bytes that only the same user can read back.
//
// On Windows the system's Data Protection (DPAPI) for the current user does
// it (securestore_windows.cpp): no key of ours, no Secret Service, no key
// file. The rest of this comment, up to the rule on threads, is Linux's.
//
// On Linux Protect seals the bytes with AES-256-GCM under a random per-user key;
// Unprotect opens them again. The key lives in the user's Secret Service
// (keyring) whenever one answers. Where none does (no session bus, nobody
// owning the service's name, no answer within a few seconds: servers without
// a desktop session), it lives in a file only the user can read:
// $XDG_STATE_HOME/quorvel-port-relay/protection.key (XDG_STATE_HOME defaults
// to ~/.local/state), created 0600 in a 0700 folder. A key file that others
// could read, that is not the user's, not a regular file or not one key long
// is refused, never used or replaced. Unprotect opens data sealed under either
// key; Protect prefers the Secret Service, so one that appears later takes
// over new data.
//
// Data changed in any byte, sealed under another user's key, or read after
// the key is gone fails to open. Both functions are safe to call from any
// thread, and never wait more than a few seconds for an unreachable Secret
// Service. Never call them on a GUI main thread: they block.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace quorvel::securestore {

using Bytes = std::vector<std::uint8_t>;

// "securestore: empty payload" for empty input; "securestore protect: %w"
// for every other failure.
Result<Bytes> Protect(std::span<const std::uint8_t> plain);
// "securestore: empty payload" for empty input; "securestore unprotect: %w"
// for every other failure.
Result<Bytes> Unprotect(std::span<const std::uint8_t> sealed);

// The same for text, e.g. a JSON document.
inline Result<Bytes> Protect(std::string_view plain) {
  return Protect(std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
}

// The same, given up when `ctx` ends first: then the caller gets ctx's error
// at once. The Secret Service call itself may wait on an unlock prompt that
// nothing can cancel, so it runs on a detached helper thread of its own that
// ends with its own time limit and whose outcome is dropped: a caller that
// quits never waits for the keyring.
Result<Bytes> Protect(std::span<const std::uint8_t> plain, const Context& ctx);
Result<Bytes> Unprotect(std::span<const std::uint8_t> sealed, const Context& ctx);
inline Result<Bytes> Protect(std::string_view plain, const Context& ctx) {
  return Protect(std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()), ctx);
}

// A line for the log saying which protection sealed or opened data, e.g.
// "saved login protected by the Secret Service (keyring)" or "saved login
// protected by a key file at PATH (no Secret Service answered)": given once
// per process, and again when the protection in use changes; none otherwise.
// Taken rather than pushed to a callback, because the keyring work runs on
// helpers that may outlive whoever would receive it.
std::optional<std::string> TakeProtectionNotice();

}  // namespace quorvel::securestore

// The per-user protection key kept in a file, for machines where no Secret
// Service answers (servers, a VPS, a Raspberry Pi without a desktop session).
// Internal to securestore.
//
// The file holds the 32 key bytes and nothing else, mode 0600, in a folder of
// mode 0700. One that other users could read or change, that belongs to
// someone else, that is not a regular file (a symbolic link included) or that
// is not exactly one key long is refused: never used, never replaced.
#pragma once

#include <filesystem>
#include <optional>

#include "base/result.h"
#include "securestore/keyring.h"

namespace quorvel::securestore::detail {

inline constexpr const char* KeyFileFolderName = "quorvel-port-relay";
inline constexpr const char* KeyFileName = "protection.key";

// $XDG_STATE_HOME/quorvel-port-relay/protection.key; XDG_STATE_HOME (when
// absolute) defaults to $HOME/.local/state.
Result<std::filesystem::path> keyFilePath();

// The key in `path`, or none when there is no such file (or folder).
Result<std::optional<Key>> readKeyFile(const std::filesystem::path& path);

// The key in `path`; when there is none, a new random key is written first
// (folders created 0700, the file 0600 from its creation, put in place whole
// and only where no file is). Threads and processes that do this at the same
// time all end with the one key that landed.
Result<Key> readOrCreateKeyFile(const std::filesystem::path& path);

}  // namespace quorvel::securestore::detail

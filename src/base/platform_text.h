// Text at the operating system's boundary. Inside, every text is UTF-8;
// Windows' own APIs take UTF-16, and its paths are UTF-16 too, so every
// path and environment value crosses through these helpers. On Linux they
// are plain byte copies.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel {

// A path from UTF-8 text, and a path's UTF-8 text (never the ANSI code page).
std::filesystem::path pathFromUtf8(std::string_view utf8);
std::string pathToUtf8(const std::filesystem::path& p);

// The environment variable's value as UTF-8; none when unset. On Windows an
// empty value also reads as unset (the environment cannot hold one).
std::optional<std::string> getEnv(const char* name);
// Sets (or with none, removes) the variable for this process.
Status setEnv(const char* name, const std::optional<std::string>& utf8);

#ifdef _WIN32
// UTF-8 to UTF-16 and back; invalid input is replaced, never cut off.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// The system's text for a Windows error code ("Access is denied."), without
// the final line break; "error N" when the system has none.
std::string windowsErrorText(unsigned long code);
#endif

}  // namespace quorvel

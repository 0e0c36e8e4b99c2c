// Starting programs on Windows: CreateProcessW with a command line whose
// arguments are quoted by the rules of the C runtime's parser
// (CommandLineToArgvW), no handle inherited, and the process's handles closed
// at once; folders open in the system's explorer.exe.
#include <windows.h>

#include "app_logs/open_folder.h"
#include "base/platform_text.h"

namespace quorvel::app_logs {

namespace fs = std::filesystem;

namespace {

// One argument as the program's parser reads it back unchanged: quoted when
// it is empty or holds white space or a quote; backslashes doubled only
// where they precede a quote.
std::wstring quoteArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out.push_back(*it);
  }
  out.push_back(L'"');
  return out;
}

bool isFile(const std::wstring& path) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The program's path: as given when it names a path, else the first match
// of the system's search (the program's folder, the system folders, PATH).
Result<std::wstring> lookPath(const std::string& program) {
  const std::wstring wide = widen(program);
  if (program.find_first_of("/\\") != std::string::npos) {
    if (isFile(wide)) return wide;
    return fail("exec: \"" + program + "\": not an executable file");
  }
  std::wstring found(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        SearchPathW(nullptr, wide.c_str(), L".exe", static_cast<DWORD>(found.size()), found.data(), nullptr);
    if (n == 0) break;
    if (n < found.size()) {
      found.resize(n);
      if (isFile(found)) return found;
      break;
    }
    found.resize(n);
  }
  return fail("exec: \"" + program + "\": executable file not found in %PATH%");
}

}  // namespace

Status launchDetached(const std::string& program, const std::vector<std::string>& args) {
  auto path = lookPath(program);
  if (!path) return fail(path.error());

  // The program's own name is read up to the closing quote, without escapes.
  std::wstring commandLine = L"\"" + widen(program) + L"\"";
  for (const std::string& a : args) commandLine += L" " + quoteArgument(widen(a));

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // A process group of its own, so that Ctrl+C in our console does not reach
  // it; no handle of ours is inherited.
  if (!CreateProcessW(path->c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                      CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup, &info)) {
    return fail("fork/exec " + narrow(*path) + ": " + windowsErrorText(GetLastError()));
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return {};
}

Status openFolder(const fs::path& dir) {
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  if (ec) return fail("open folder " + pathToUtf8(dir) + ": " + ec.message());
  abs = abs.lexically_normal();
  // Without a final separator, which explorer.exe would read as escaping the
  // closing quote; a drive's root keeps its own.
  if (abs.has_relative_path() && !abs.has_filename()) abs = abs.parent_path();
  // The system's own explorer.exe, never one found first in the search path.
  std::wstring windows(MAX_PATH, L'\0');
  const UINT n = GetWindowsDirectoryW(windows.data(), static_cast<UINT>(windows.size()));
  if (n == 0 || n >= windows.size()) return fail("open folder " + pathToUtf8(dir) + ": no Windows folder");
  windows.resize(n);
  return launchDetached(pathToUtf8(fs::path(windows) / L"explorer.exe"), {pathToUtf8(abs)});
}

}  // namespace quorvel::app_logs

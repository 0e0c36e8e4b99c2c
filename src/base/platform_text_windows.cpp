#include <windows.h>

#include <cwchar>
#include <vector>

#include "base/platform_text.h"

namespace quorvel {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string windowsErrorText(unsigned long code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                 reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) text = narrow(std::wstring_view(buf, n));
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

std::optional<std::string> getEnv(const char* name) {
  const std::wstring wname = widen(name);
  const DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::vector<wchar_t> buf(n);
  const DWORD got = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  if (got == 0 || got >= n) return std::nullopt;
  return narrow(std::wstring_view(buf.data(), got));
}

Status setEnv(const char* name, const std::optional<std::string>& utf8) {
  const std::wstring wname = widen(name);
  const std::wstring wvalue = utf8 ? widen(*utf8) : std::wstring();
  // Both the process environment block (GetEnvironmentVariableW) and the C
  // runtime's copy (getenv, which libraries such as libcurl read).
  if (!SetEnvironmentVariableW(wname.c_str(), utf8 ? wvalue.c_str() : nullptr)) {
    return fail("set environment variable: " + windowsErrorText(GetLastError()));
  }
  if (_wputenv_s(wname.c_str(), utf8 ? wvalue.c_str() : L"") != 0) {
    return fail("set environment variable: the C runtime refused it");
  }
  return {};
}

}  // namespace quorvel

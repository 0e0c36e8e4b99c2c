// The process on Windows: a console that takes UTF-8, the arguments from
// the UTF-16 command line (argv holds them in the ANSI code page, which
// cannot spell every name), the console a password is asked on, and the
// console events that end the headless host.
#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include <mutex>

#include "base/platform_text.h"
#include "host_web/console_events_windows.h"
#include "shell/shell.h"

namespace quorvel::shell {

namespace {

// A line typed on the console longer than this is not an answer.
constexpr std::size_t MaxTerminalLine = 4096;

// The console input's mode while a password is typed without echo, put back
// by a console event that ends the program meanwhile.
HANDLE gConsoleIn = INVALID_HANDLE_VALUE;
DWORD gConsoleInSaved = 0;

BOOL WINAPI restoreConsoleMode(DWORD) {
  if (gConsoleIn != INVALID_HANDLE_VALUE) SetConsoleMode(gConsoleIn, gConsoleInSaved);
  return FALSE;  // the event goes on to its usual handling
}

// One line typed on the console `in` (UTF-16) as UTF-8, without its line
// break; none at end of input or when too long.
std::optional<std::string> readConsoleLine(HANDLE in, std::size_t maxLength) {
  std::wstring line;
  wchar_t c;
  for (;;) {
    DWORD n = 0;
    if (!ReadConsoleW(in, &c, 1, &n, nullptr) || n == 0) {
      if (line.empty()) return std::nullopt;
      break;
    }
    if (c == L'\n') break;
    if (line.size() >= maxLength) {
      SecureZeroMemory(line.data(), line.size() * sizeof(wchar_t));
      return std::nullopt;
    }
    line.push_back(c);
  }
  if (!line.empty() && line.back() == L'\r') line.pop_back();
  std::string out = narrow(line);
  SecureZeroMemory(line.data(), line.size() * sizeof(wchar_t));
  return out;
}

// One line of bytes (UTF-8 from another program) from `in`.
std::optional<std::string> readByteLine(HANDLE in, std::size_t maxLength) {
  std::string line;
  char c;
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(in, &c, 1, &n, nullptr) || n == 0) {
      if (line.empty()) return std::nullopt;
      break;
    }
    if (c == '\n') break;
    if (line.size() >= maxLength) {
      wipe(line);
      return std::nullopt;
    }
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void writeConsole(HANDLE out, std::string_view utf8) {
  const std::wstring text = widen(utf8);
  DWORD written = 0;
  WriteConsoleW(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

class ConsoleStops final : public StopEvents {
 public:
  ConsoleStops() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    console_.emplace([this](DWORD e) {
      {
        std::lock_guard<std::mutex> g(m_);
        if (name_.empty()) name_ = host_web::ConsoleEvents::name(e);
      }
      SetEvent(event_);
    });
  }
  ~ConsoleStops() override {
    console_.reset();
    CloseHandle(event_);
  }
  std::string wait() override {
    WaitForSingleObject(event_, INFINITE);
    std::lock_guard<std::mutex> g(m_);
    return name_;
  }
  void release() override { console_->release(); }

 private:
  HANDLE event_;
  std::mutex m_;
  std::string name_;
  std::optional<host_web::ConsoleEvents> console_;
};

}  // namespace

void prepareProcess() {
  // The status lines and messages are UTF-8; the console shows them as such.
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
}

void raiseOpenFilesLimit() {}

std::vector<std::string> commandLineArguments(int, char**) {
  std::vector<std::string> out;
  int n = 0;
  wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!words) return out;
  for (int i = 1; i < n; ++i) out.push_back(narrow(words[i]));
  LocalFree(words);
  return out;
}

Result<std::string> askTerminal(const char* prompt, bool secret) {
  HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return fail("no console to ask on");
  HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  DWORD saved = 0;
  if (!GetConsoleMode(in, &saved)) {
    CloseHandle(in);
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    return fail("no console to ask on");
  }
  if (out != INVALID_HANDLE_VALUE) writeConsole(out, prompt);
  const bool noEcho = secret;
  if (noEcho) {
    gConsoleIn = in;
    gConsoleInSaved = saved;
    SetConsoleCtrlHandler(restoreConsoleMode, TRUE);
    SetConsoleMode(in, (saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT);
  }
  auto line = readConsoleLine(in, MaxTerminalLine);
  if (noEcho) {
    SetConsoleMode(in, saved);
    SetConsoleCtrlHandler(restoreConsoleMode, FALSE);
    gConsoleIn = INVALID_HANDLE_VALUE;
    // The Enter that ended the password was not echoed either.
    if (out != INVALID_HANDLE_VALUE) writeConsole(out, "\r\n");
  }
  CloseHandle(in);
  if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
  if (!line) return fail("no answer was typed");
  return *line;
}

std::optional<std::string> readStandardInputLine(std::size_t maxLength) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == INVALID_HANDLE_VALUE || in == nullptr) return std::nullopt;
  DWORD mode = 0;
  // Typed on the console: UTF-16 from the console itself; piped: bytes.
  if (GetConsoleMode(in, &mode)) return readConsoleLine(in, maxLength);
  return readByteLine(in, maxLength);
}

void wipe(std::string& secret) {
  if (!secret.empty()) SecureZeroMemory(secret.data(), secret.size());
  secret.clear();
}

std::unique_ptr<StopEvents> StopEvents::listen() {
  return std::make_unique<ConsoleStops>();
}

}  // namespace quorvel::shell

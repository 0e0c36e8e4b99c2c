// The Windows process's own pieces of the terminal side: the console
// events that end the headless host, a password typed on the console
// without echo, and standard input from another program.
#include <windows.h>
// After windows.h:
#include <gtest/gtest.h>

#include <future>

#include "base/platform_text.h"
#include "host_cli/stdin_cases.h"
#include "host_web/console_events_windows.h"
#include "shell/shell.h"

namespace quorvel::shell {
namespace {

using host_web::ConsoleEvents;

TEST(StopEventsWindows, TheFirstConsoleEventEndsTheWait) {
  for (DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, CTRL_SHUTDOWN_EVENT}) {
    auto stops = StopEvents::listen();
    auto delivered = std::async(std::launch::async, [event] { return ConsoleEvents::routine(event); });
    EXPECT_EQ(stops->wait(), ConsoleEvents::name(event));
    stops->release();
    // A second event during the shutdown has its default effect.
    EXPECT_FALSE(ConsoleEvents::routine(CTRL_C_EVENT));
    // A closing console waits for the shutdown to finish.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_SHUTDOWN_EVENT) {
      EXPECT_EQ(delivered.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    }
    stops.reset();
    EXPECT_TRUE(delivered.get()) << ConsoleEvents::name(event);
  }
}

// A console of the test's own (typed keys reach every process of a console),
// given back at the end.
struct OwnConsole {
  bool ok = false;
  bool hadOne = false;
  OwnConsole() {
    DWORD list[2];
    hadOne = GetConsoleProcessList(list, 2) > 0;
    FreeConsole();
    ok = AllocConsole() != FALSE;
  }
  ~OwnConsole() {
    FreeConsole();
    if (hadOne) AttachConsole(ATTACH_PARENT_PROCESS);
  }
};

HANDLE openConsole(const wchar_t* name) {
  return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                     nullptr);
}

// Puts `text` into the console's input as if typed.
void type(HANDLE in, const std::wstring& text) {
  std::vector<INPUT_RECORD> keys;
  for (wchar_t c : text) {
    for (BOOL down : {TRUE, FALSE}) {
      INPUT_RECORD r{};
      r.EventType = KEY_EVENT;
      r.Event.KeyEvent.bKeyDown = down;
      r.Event.KeyEvent.wRepeatCount = 1;
      r.Event.KeyEvent.wVirtualKeyCode = c == L'\r' ? VK_RETURN : 0;
      r.Event.KeyEvent.uChar.UnicodeChar = c;
      keys.push_back(r);
    }
  }
  DWORD written = 0;
  WriteConsoleInputW(in, keys.data(), static_cast<DWORD>(keys.size()), &written);
}

// The console's first lines as shown.
std::wstring screen(HANDLE out) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  GetConsoleScreenBufferInfo(out, &info);
  const DWORD cells = static_cast<DWORD>(info.dwSize.X) * 4;
  std::wstring text(cells, L' ');
  DWORD read = 0;
  ReadConsoleOutputCharacterW(out, text.data(), cells, COORD{0, 0}, &read);
  text.resize(read);
  return text;
}

TEST(TerminalWindows, APasswordIsTypedWithoutEcho) {
  OwnConsole console;
  if (!console.ok) GTEST_SKIP() << "no console can be made here";
  HANDLE in = openConsole(L"CONIN$");
  HANDLE out = openConsole(L"CONOUT$");
  ASSERT_NE(in, INVALID_HANDLE_VALUE);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  DWORD before = 0;
  if (!GetConsoleMode(in, &before)) GTEST_SKIP() << "the console made here takes no input (wine without a display)";

  type(in, L"a@b.example\r");
  auto email = askTerminal("E-mail: ", false);
  ASSERT_TRUE(email) << email.error().text();
  EXPECT_EQ(*email, "a@b.example");
  type(in, L"pässwörd ユーザー\r");
  auto password = askTerminal("Password: ", true);
  ASSERT_TRUE(password) << password.error().text();
  EXPECT_EQ(*password, "pässwörd ユーザー");

  DWORD after = 0;
  ASSERT_TRUE(GetConsoleMode(in, &after));
  EXPECT_EQ(after, before);  // echo is back
  const std::wstring shown = screen(out);
  EXPECT_NE(shown.find(L"E-mail: a@b.example"), std::wstring::npos) << narrow(shown);
  EXPECT_NE(shown.find(L"Password: "), std::wstring::npos) << narrow(shown);
  EXPECT_EQ(shown.find(L"pässwörd"), std::wstring::npos) << narrow(shown);
  CloseHandle(in);
  CloseHandle(out);
}

TEST(TerminalWindows, StandardInputFromAnotherProgram) {
  const auto cases = quorvel::testing::stdinCases();
  const HANDLE saved = GetStdHandle(STD_INPUT_HANDLE);
  for (const auto& c : cases) {
    HANDLE r = nullptr, w = nullptr;
    ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 1 << 16));
    DWORD written = 0;
    if (!c.input.empty()) WriteFile(w, c.input.data(), static_cast<DWORD>(c.input.size()), &written, nullptr);
    CloseHandle(w);
    SetStdHandle(STD_INPUT_HANDLE, r);
    for (const auto& want : c.lines) EXPECT_EQ(readStandardInputLine(4096), want) << c.input.substr(0, 20);
    SetStdHandle(STD_INPUT_HANDLE, saved);
    CloseHandle(r);
  }
}

}  // namespace
}  // namespace quorvel::shell

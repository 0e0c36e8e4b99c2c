// The control pipe: one request line, one answer line; a name per data
// folder that only one server can take; only this user may open it, and
// only a client whose token names this user is answered.
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <atomic>
#include <thread>

#include "app_persistence/temp_env.h"
#include "base/platform_text.h"
#include "host_cli/control_pipe_windows.h"
#include "host_cli/control_socket.h"

namespace quorvel::host_cli {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A plain blocking connection to the pipe of `dir`.
HANDLE connectRaw(const fs::path& dir) {
  // Without FILE_FLAG_OVERLAPPED, reads and writes on the handle block. The call does not wait for
  // a free pipe instance: it gives INVALID_HANDLE_VALUE at once, so callers check for that, and
  // they close the handle themselves.
  return CreateFileW(controlPipeName(dir).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// Everything the server sends until it hangs up.
std::string readToEnd(HANDLE h) {
  std::string out;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  // A failed read ends the loop just as an end of data does, so an empty result means only that
  // nothing arrived.
  return out;
}

TEST(ControlPipeTest, AnswersEachRequestLine) {
  quorvel::testing::TempDir tmp;
  const fs::path dir = tmp / "データ";
  fs::create_directory(dir);

  // The result has two layers: the outer one tells whether asking worked, the inner one is empty
  // when no server holds the pipe. An absent server is therefore not an error.
  auto none = askControlSocket(dir, "{}", 5s);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);  // nobody listens

  // Atomic because the handler runs on a thread of the server, not on the test's.
  std::atomic<int> calls{0};
  auto server = ControlServer::start(dir, [&](const std::string& req) {
    ++calls;
    return "echo:" + req;
  });
  ASSERT_TRUE(server) << server.error().text();

  // Several at once, one of them longer than the pipe's buffers.
  std::vector<std::string> requests = {R"({"op":"status","name":"公開設定"})", std::string(200000, 'x')};
  for (int i = 0; i < 6; ++i) requests.push_back("request " + std::to_string(i));
  std::vector<std::thread> clients;
  // Sized before the first thread starts: each client writes only its own element, so no lock is
  // needed and nothing is reallocated under them.
  std::vector<std::string> answers(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // `i` is copied because the loop goes on changing it; what is taken by reference outlives the
    // threads, which are joined below.
    clients.emplace_back([&, i] {
      auto answer = askControlSocket(dir, requests[i], 20s);
      // Folds the three outcomes (error, nobody listening, answer) into one text, to be compared
      // once all threads have ended.
      answers[i] = !answer ? "error: " + answer.error().text() : !*answer ? "none" : **answer;
    });
  }
  for (auto& c : clients) c.join();
  for (std::size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(answers[i], "echo:" + requests[i]) << i;

  // A line over the limit is not answered; the server goes on serving.
  HANDLE raw = connectRaw(dir);
  ASSERT_NE(raw, INVALID_HANDLE_VALUE) << windowsErrorText(GetLastError());
  // Ten bytes over the limit and without a line break. The result of the write is dropped, since
  // the server may hang up before taking it all.
  const std::string huge(MaxControlLine + 10, 'y');
  DWORD written = 0;
  (void)WriteFile(raw, huge.data(), static_cast<DWORD>(huge.size()), &written, nullptr);
  // Returns only once the server has closed its end, so this also shows that the client is
  // disconnected.
  EXPECT_EQ(readToEnd(raw), "");
  CloseHandle(raw);
  // Still the eight requests from above: the overlong line never reached the handler.
  EXPECT_EQ(calls.load(), static_cast<int>(requests.size()));
  auto again = askControlSocket(dir, "after", 10s);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, "echo:after");

  // Stopping while a client has sent nothing yet ends, and the pipe is gone.
  HANDLE idle = connectRaw(dir);
  ASSERT_NE(idle, INVALID_HANDLE_VALUE);
  (*server)->stop();
  // Closed only after stop() has returned, so the client was connected the whole time the server
  // was ending.
  CloseHandle(idle);
  auto gone = askControlSocket(dir, "{}", 5s);
  ASSERT_TRUE(gone) << gone.error().text();
  EXPECT_FALSE(*gone);
}

TEST(ControlPipeTest, AClientOfAnotherUserIsNotAnswered) {
  quorvel::testing::TempDir tmp;
  auto ours = currentUserSid();
  ASSERT_TRUE(ours) << ours.error().text();
  struct Case {
    const char* name;
    // Stands in for the lookup of the client's user: it gets the pipe and gives a SID as text, or
    // an error.
    std::function<Result<std::string>(HANDLE)> clientUser;
  };
  const Case cases[] = {
      {"another user", [](HANDLE) -> Result<std::string> { return std::string("S-1-5-21-1111-2222-3333-1001"); }},
      {"a client that cannot be told", [](HANDLE) -> Result<std::string> { return fail("no token"); }},
  };
  for (const auto& c : cases) {
    std::atomic<int> calls{0};
    auto server = ControlServerAccess::start(
        tmp.path(),
        [&](const std::string&) {
          ++calls;
          return std::string("secret state");
        },
        ControlPipeSeams{c.clientUser});
    // Both passes use the same folder, so this also needs the previous pass's server to have given
    // up the name.
    ASSERT_TRUE(server) << server.error().text();
    auto answer = askControlSocket(tmp.path(), R"({"op":"status"})", 10s);
    // The outer layer fails: a refused client sees an error, not the empty result that means
    // nobody listens.
    EXPECT_FALSE(answer) << c.name;
    // Zero calls show that the refusal comes before the handler runs, not merely that its answer
    // is withheld.
    EXPECT_EQ(calls.load(), 0) << c.name;
  }
}

TEST(ControlPipeTest, TheClientsTokenNamesThisUser) {
  quorvel::testing::TempDir tmp;
  auto ours = currentUserSid();
  ASSERT_TRUE(ours) << ours.error().text();
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(ours->rfind("S-1-", 0), 0u) << *ours;
  // Guards `seen`, written on the server's thread and read by the test. Both are declared before
  // the server, so they outlive it.
  std::mutex m;
  std::string seen;
  auto server = ControlServerAccess::start(
      tmp.path(), [](const std::string& req) { return req; }, ControlPipeSeams{[&](HANDLE pipe) {
        // The real lookup runs here; its result is recorded and then passed on unchanged, so the
        // server decides on it as usual.
        auto who = pipeClientUserSid(pipe);
        std::lock_guard<std::mutex> g(m);
        seen = who ? *who : "error: " + who.error().text();
        return who;
      }});
  ASSERT_TRUE(server) << server.error().text();
  auto answer = askControlSocket(tmp.path(), "hello", 10s);
  ASSERT_TRUE(answer) << answer.error().text();
  ASSERT_TRUE(*answer);
  EXPECT_EQ(**answer, "hello");
  std::lock_guard<std::mutex> g(m);
  EXPECT_EQ(seen, *ours);
}

TEST(ControlPipeTest, OnlyThisUserMayOpenThePipe) {
  quorvel::testing::TempDir tmp;
  auto server = ControlServer::start(tmp.path(), [](const std::string&) { return std::string(); });
  ASSERT_TRUE(server) << server.error().text();
  // GENERIC_READ includes the right to read the security descriptor, so an ordinary client handle
  // is enough for the query below.
  HANDLE raw = connectRaw(tmp.path());
  ASSERT_NE(raw, INVALID_HANDLE_VALUE);
  PSID owner = nullptr;
  PACL dacl = nullptr;
  // `owner` and `dacl` point into this one block, so it alone is freed, after their last use.
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD r = GetSecurityInfo(raw, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                  nullptr, &dacl, nullptr, &sd);
  // The descriptor is a copy, so the handle can go before an assertion may leave the test.
  CloseHandle(raw);
  ASSERT_EQ(r, ERROR_SUCCESS) << windowsErrorText(r);
  auto ours = currentUserSid();
  ASSERT_TRUE(ours);
  auto text = [](PSID sid) {
    wchar_t* s = nullptr;
    std::string out;
    // A null or unconvertible SID gives an empty text, which fails the comparison with this user's
    // SID.
    if (sid && ConvertSidToStringSidW(sid, &s)) {
      out = narrow(s);
      LocalFree(s);
    }
    return out;
  };
  EXPECT_EQ(text(owner), *ours);
  // A null DACL would grant everyone full access, unlike an empty one, which grants nothing.
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, &ace));
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  // SidStart is the first part of a SID stored inside the entry itself, so its address serves as
  // the SID pointer.
  EXPECT_EQ(text(reinterpret_cast<PSID>(&allowed->SidStart)), *ours);
  LocalFree(sd);
}

TEST(ControlPipeTest, OneNamePerDataFolderTakenOnce) {
  quorvel::testing::TempDir tmp;
  const fs::path a = tmp / "a";
  const fs::path b = tmp / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  EXPECT_NE(controlPipeName(a), controlPipeName(b));
  // Windows names one folder in any case and with or without a final
  // separator.
  std::wstring upper = a.wstring();
  // Changes the buffer in place and goes by the given length, not by a terminator.
  CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
  EXPECT_EQ(controlPipeName(a), controlPipeName(fs::path(upper)));
  // Appending an empty path adds only the final separator.
  EXPECT_EQ(controlPipeName(a), controlPipeName(a / ""));
  EXPECT_EQ(controlPipeName(a).rfind(L"\\\\.\\pipe\\quorvel-port-relay-", 0), 0u);

  auto first = ControlServer::start(a, [](const std::string&) { return std::string("first"); });
  ASSERT_TRUE(first) << first.error().text();
  // A name already taken is never shared: the second server fails, and the
  // first one still answers.
  auto second = ControlServer::start(a, [](const std::string&) { return std::string("second"); });
  EXPECT_FALSE(second);
  auto answer = askControlSocket(a, "{}", 10s);
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer, "first");
  // Started while the server for `a` still runs: a taken name blocks only its own folder.
  auto other = ControlServer::start(b, [](const std::string&) { return std::string("b"); });
  EXPECT_TRUE(other) << other.error().text();
}

}  // namespace
}  // namespace quorvel::host_cli

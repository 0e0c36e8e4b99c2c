// The control channel over a named pipe (see control_pipe_windows.h). Every
// read and write is overlapped, so that each can wait for its deadline and
// for the server's stop at once.
#include <windows.h>
// After windows.h:
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "base/platform_text.h"
#include "host_cli/control_pipe_windows.h"
#include "host_cli/control_socket.h"

namespace quorvel::host_cli {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Connections answered at once; more are closed unanswered.
constexpr int kMaxConnections = 8;
// How long a client may take to send its request line.
constexpr int kRequestTimeoutMs = 10000;
// How long a client may take to read the answer (and then hang up).
constexpr int kAnswerTimeoutMs = 10000;
// The pipe's buffers; a longer line simply takes several transfers.
constexpr DWORD kPipeBuffer = 64 * 1024;

std::string sysError(const std::string& what, DWORD err) {
  return what + ": " + windowsErrorText(err);
}

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v) {}
  Handle(Handle&& o) noexcept : h(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h = o.release();
    }
    return *this;
  }
  ~Handle() { reset(); }
  bool valid() const { return h != INVALID_HANDLE_VALUE && h != nullptr; }
  HANDLE release() {
    HANDLE v = h;
    h = INVALID_HANDLE_VALUE;
    return v;
  }
  void reset() {
    if (valid()) CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
  }
};

Handle manualEvent() {
  return Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

DWORD msLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<DWORD>(left);
}

Clock::time_point after(int ms) {
  return Clock::now() + std::chrono::milliseconds(ms);
}

// Waits for an overlapped transfer started on `h`; cancels it (and waits
// for the cancellation) on time-out or when `stop` is set. The bytes moved,
// or none.
std::optional<DWORD> finishIo(HANDLE h, OVERLAPPED& ov, bool started, Clock::time_point deadline, HANDLE stop) {
  if (!started && GetLastError() != ERROR_IO_PENDING) return std::nullopt;
  HANDLE waits[2] = {ov.hEvent, stop};
  const DWORD r = WaitForMultipleObjects(stop ? 2 : 1, waits, FALSE, msLeft(deadline));
  DWORD n = 0;
  if (r != WAIT_OBJECT_0) {
    CancelIoEx(h, &ov);
    GetOverlappedResult(h, &ov, &n, TRUE);
    return std::nullopt;
  }
  if (!GetOverlappedResult(h, &ov, &n, FALSE)) return std::nullopt;
  return n;
}

// Reads up to the first newline by `deadline`. None on end of stream,
// time-out, stop, error, or a line longer than MaxControlLine.
std::optional<std::string> readLine(HANDLE h, HANDLE event, Clock::time_point deadline, HANDLE stop) {
  std::string line;
  char buf[4096];
  for (;;) {
    OVERLAPPED ov{};
    ov.hEvent = event;
    ResetEvent(event);
    const BOOL ok = ReadFile(h, buf, sizeof buf, nullptr, &ov);
    auto n = finishIo(h, ov, ok != FALSE, deadline, stop);
    if (!n) return std::nullopt;
    if (*n == 0) continue;
    const char* nl = static_cast<const char*>(std::memchr(buf, '\n', *n));
    line.append(buf, nl ? static_cast<std::size_t>(nl - buf) : *n);
    if (line.size() > MaxControlLine) return std::nullopt;
    if (nl) return line;
  }
}

bool writeAll(HANDLE h, HANDLE event, const std::string& text, Clock::time_point deadline) {
  std::size_t at = 0;
  while (at < text.size()) {
    OVERLAPPED ov{};
    ov.hEvent = event;
    ResetEvent(event);
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - at, kPipeBuffer));
    const BOOL ok = WriteFile(h, text.data() + at, chunk, nullptr, &ov);
    auto n = finishIo(h, ov, ok != FALSE, deadline, nullptr);
    if (!n || *n == 0) return false;
    at += *n;
  }
  return true;
}

// Waits until the client hangs up (it has read the answer), or `deadline`.
// Closing our end earlier could drop an answer still in the pipe.
void awaitHangUp(HANDLE h, HANDLE event, Clock::time_point deadline) {
  char buf[256];
  for (;;) {
    OVERLAPPED ov{};
    ov.hEvent = event;
    ResetEvent(event);
    const BOOL ok = ReadFile(h, buf, sizeof buf, nullptr, &ov);
    if (!finishIo(h, ov, ok != FALSE, deadline, nullptr)) return;
  }
}

std::string sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return {};
  std::string out = narrow(text);
  LocalFree(text);
  return out;
}

void wipe(std::string& s) {
  if (!s.empty()) SecureZeroMemory(s.data(), s.size());
}

}  // namespace

std::wstring controlPipeName(const fs::path& dir) {
  std::error_code ec;
  fs::path p = fs::absolute(dir, ec);
  if (ec) p = dir;
  p = p.lexically_normal();
  std::wstring text = p.wstring();
  while (text.size() > 3 && (text.back() == L'\\' || text.back() == L'/')) text.pop_back();
  if (!text.empty()) CharUpperBuffW(text.data(), static_cast<DWORD>(text.size()));
  // FNV-1a over the UTF-8 text: a name, not a secret (the DACL and the
  // identity checks keep others out).
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : narrow(text)) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  wchar_t digits[17];
  std::swprintf(digits, 17, L"%016llx", static_cast<unsigned long long>(hash));
  return std::wstring(L"\\\\.\\pipe\\quorvel-port-relay-") + digits;
}

Result<std::string> tokenUserSid(HANDLE token) {
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return fail(sysError("read the token's user", GetLastError()));
  std::vector<unsigned char> buf(size);
  if (!GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    return fail(sysError("read the token's user", GetLastError()));
  }
  std::string sid = sidText(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
  if (sid.empty()) return fail(sysError("write the token's user as text", GetLastError()));
  return sid;
}

Result<std::string> currentUserSid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return fail(sysError("open this process's token", GetLastError()));
  }
  Handle token(raw);
  return tokenUserSid(token.h);
}

Result<std::string> processUserSid(DWORD pid) {
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return fail(sysError("open process " + std::to_string(pid), GetLastError()));
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process.h, TOKEN_QUERY, &raw)) {
    return fail(sysError("open the token of process " + std::to_string(pid), GetLastError()));
  }
  Handle token(raw);
  return tokenUserSid(token.h);
}

Result<std::string> pipeClientUserSid(HANDLE pipe) {
  if (ImpersonateNamedPipeClient(pipe)) {
    HANDLE raw = nullptr;
    const BOOL opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &raw);
    // Back to our own identity before anything else runs on this thread;
    // going on as the client is no option.
    if (!RevertToSelf()) std::abort();
    if (opened) {
      Handle token(raw);
      return tokenUserSid(token.h);
    }
  }
  ULONG pid = 0;
  if (!GetNamedPipeClientProcessId(pipe, &pid) || pid == 0) {
    return fail(sysError("tell the pipe's client", GetLastError()));
  }
  return processUserSid(pid);
}

Result<std::string> pipeServerUserSid(HANDLE pipe) {
  ULONG pid = 0;
  if (!GetNamedPipeServerProcessId(pipe, &pid) || pid == 0) {
    return fail(sysError("tell the pipe's server", GetLastError()));
  }
  return processUserSid(pid);
}

struct ControlServer::Impl {
  struct Conn {
    std::thread thread;
    bool done = false;  // guarded by m
  };

  std::wstring name;
  std::string ourSid;
  Handler handler;
  ControlPipeSeams seams;
  PSECURITY_DESCRIPTOR sd = nullptr;
  Handle stopEvent;
  Handle connectEvent;
  Handle pending;  // the instance waiting for the next client
  std::thread acceptor;
  std::mutex m;
  std::list<Conn> conns;
  bool stopped = false;

  ~Impl() {
    if (sd) LocalFree(sd);
  }

  Handle createInstance(bool first) {
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    return Handle(CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, PIPE_UNLIMITED_INSTANCES,
        kPipeBuffer, kPipeBuffer, 0, &sa));
  }

  bool stopRequested(DWORD ms) { return WaitForSingleObject(stopEvent.h, ms) == WAIT_OBJECT_0; }

  void acceptLoop() {
    for (;;) {
      if (!pending.valid()) {
        pending = createInstance(false);
        if (!pending.valid()) {
          // Out of resources, say: wait a moment rather than spin.
          if (stopRequested(100)) return;
          continue;
        }
      }
      OVERLAPPED ov{};
      ov.hEvent = connectEvent.h;
      ResetEvent(connectEvent.h);
      bool connected = ConnectNamedPipe(pending.h, &ov) != FALSE;
      DWORD err = connected ? ERROR_SUCCESS : GetLastError();
      if (err == ERROR_PIPE_CONNECTED) {
        connected = true;
      } else if (err == ERROR_IO_PENDING) {
        HANDLE waits[2] = {connectEvent.h, stopEvent.h};
        const DWORD r = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        DWORD n = 0;
        if (r != WAIT_OBJECT_0) {
          CancelIoEx(pending.h, &ov);
          GetOverlappedResult(pending.h, &ov, &n, TRUE);
          return;
        }
        connected = GetOverlappedResult(pending.h, &ov, &n, FALSE) != FALSE;
      }
      if (!connected) {
        // A client that came and went before it was accepted.
        DisconnectNamedPipe(pending.h);
        if (stopRequested(0)) return;
        continue;
      }
      Handle conn = std::move(pending);
      std::list<Conn> finished;
      {
        std::lock_guard<std::mutex> g(m);
        for (auto it = conns.begin(); it != conns.end();) {
          auto next = std::next(it);
          if (it->done) finished.splice(finished.end(), conns, it);
          it = next;
        }
        if (static_cast<int>(conns.size()) < kMaxConnections && !stopped) {
          conns.emplace_back();
          Conn* c = &conns.back();
          c->thread = std::thread([this, c, h = conn.release()] { serve(c, Handle(h)); });
        }
      }
      for (Conn& done : finished) done.thread.join();
    }
  }

  void serve(Conn* c, Handle pipe) {
    Handle event = manualEvent();
    if (event.valid()) {
      if (auto line = readLine(pipe.h, event.h, after(kRequestTimeoutMs), stopEvent.h)) {
        auto who = seams.clientUser ? seams.clientUser(pipe.h) : pipeClientUserSid(pipe.h);
        std::string answer;
        if (who && *who == ourSid) answer = handler(*line) + "\n";
        // A sign-in's request carries the password: not left in freed memory.
        wipe(*line);
        if (!answer.empty() && writeAll(pipe.h, event.h, answer, after(kAnswerTimeoutMs))) {
          awaitHangUp(pipe.h, event.h, after(kAnswerTimeoutMs));
        }
      }
    }
    pipe.reset();
    std::lock_guard<std::mutex> g(m);
    c->done = true;
  }
};

ControlServer::ControlServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ControlServer::~ControlServer() {
  stop();
}

Result<std::unique_ptr<ControlServer>> ControlServer::start(const fs::path& dir, Handler handler) {
  return ControlServerAccess::start(dir, std::move(handler), {});
}

Result<std::unique_ptr<ControlServer>> ControlServerAccess::start(const fs::path& dir, ControlServer::Handler handler,
                                                                  ControlPipeSeams seams) {
  auto impl = std::make_unique<ControlServer::Impl>();
  impl->name = controlPipeName(dir);
  impl->handler = std::move(handler);
  impl->seams = std::move(seams);
  auto sid = currentUserSid();
  if (!sid) return fail(sid.error());
  impl->ourSid = *sid;
  // Owned by this user, who alone has any access (a protected DACL: nothing
  // inherited).
  const std::wstring sddl = L"O:" + widen(*sid) + L"D:P(A;;GA;;;" + widen(*sid) + L")";
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &impl->sd, nullptr)) {
    return fail(sysError("the control pipe's security descriptor", GetLastError()));
  }
  impl->stopEvent = manualEvent();
  impl->connectEvent = manualEvent();
  if (!impl->stopEvent.valid() || !impl->connectEvent.valid()) {
    return fail(sysError("create an event", GetLastError()));
  }
  // A pipe of this name that exists already is somebody else's, ours never
  // being shared. FILE_FLAG_FIRST_PIPE_INSTANCE below says so as well (and
  // closes the gap between the two), but not every system honours it.
  if (WaitNamedPipeW(impl->name.c_str(), 1) || GetLastError() != ERROR_FILE_NOT_FOUND) {
    return fail("the control pipe " + narrow(impl->name) + " is already taken by another program");
  }
  impl->pending = impl->createInstance(true);
  if (!impl->pending.valid()) {
    const DWORD err = GetLastError();
    if (err == ERROR_ACCESS_DENIED || err == ERROR_PIPE_BUSY) {
      return fail("the control pipe " + narrow(impl->name) + " is already taken by another program");
    }
    return fail(sysError("create the control pipe " + narrow(impl->name), err));
  }
  ControlServer::Impl* raw = impl.get();
  impl->acceptor = std::thread([raw] { raw->acceptLoop(); });
  return std::unique_ptr<ControlServer>(new ControlServer(std::move(impl)));
}

void ControlServer::stop() {
  if (!impl_) return;
  {
    std::lock_guard<std::mutex> g(impl_->m);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  // A client that keeps its request to itself is cut off; one being
  // answered finishes its answer.
  SetEvent(impl_->stopEvent.h);
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  impl_->pending.reset();
  std::list<Impl::Conn> all;
  {
    std::lock_guard<std::mutex> g(impl_->m);
    all.swap(impl_->conns);
  }
  for (auto& c : all) c.thread.join();
}

Result<std::optional<std::string>> askControlSocket(const fs::path& dir, const std::string& request,
                                                    std::chrono::milliseconds timeout) {
  const std::wstring name = controlPipeName(dir);
  const auto deadline = Clock::now() + timeout;
  Handle pipe;
  for (;;) {
    // Identification level only: the server may learn who we are, never act
    // as us.
    pipe = Handle(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe.valid()) break;
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) return std::optional<std::string>();
    if (err == ERROR_ACCESS_DENIED) return fail("the control pipe " + narrow(name) + " is served by another user");
    if (err != ERROR_PIPE_BUSY) return fail(sysError("connect to the control pipe " + narrow(name), err));
    // Every instance is taken for the moment: the server makes another
    // after each connection.
    const DWORD left = msLeft(deadline);
    if (left == 0) return fail("the running copy is busy: its control pipe takes no more connections");
    if (!WaitNamedPipeW(name.c_str(), std::min<DWORD>(left, 1000)) && GetLastError() == ERROR_FILE_NOT_FOUND) {
      return std::optional<std::string>();
    }
  }
  auto server = pipeServerUserSid(pipe.h);
  auto ours = currentUserSid();
  if (!server || !ours || *server != *ours)
    return fail("the control pipe " + narrow(name) + " is served by another user");
  Handle event = manualEvent();
  if (!event.valid()) return fail(sysError("create an event", GetLastError()));
  std::string line = request + "\n";
  const bool sent = request.size() <= MaxControlLine && writeAll(pipe.h, event.h, line, deadline);
  wipe(line);
  if (!sent) return fail("could not send the request to the running copy");
  auto answer = readLine(pipe.h, event.h, deadline, nullptr);
  if (!answer) return fail("the running copy gave no answer");
  return answer;
}

}  // namespace quorvel::host_cli

// What the fake relay's test-facing side (fake_relay_connection.cpp) and
// its I/O side (fake_relay_server.cpp) share about one connection. No Asio
// here: the test side only posts work to the I/O thread and waits on what
// that thread reports.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "support/fake_relay_server.h"

namespace quorvel::testsupport::detail {

// An io_context with its thread (fake_relay_io.h).
struct IoThread;
// Runs `f` on the I/O thread; false, and `f` dropped, once that thread
// began to stop.
bool postToIo(IoThread& io, std::function<void()> f);

enum CommandKind { kText, kBinary, kRaw, kPing, kClose, kDrop, kCloseFrameThen };

struct Command {
  int kind = kText;
  std::string data;
  std::uint16_t code = 0;
};

// The I/O side of one connection; used on the I/O thread only.
struct ConnIoBase {
  virtual ~ConnIoBase() = default;
  virtual void command(Command cmd) = 0;
  virtual void setReading(bool on) = 0;
  virtual void abort() = 0;
};

// What a connection shares between the I/O thread and the test's thread.
struct ConnShared {
  std::shared_ptr<IoThread> io;
  // Set on the I/O thread before the connection is handed to the test, never
  // changed afterwards.
  std::weak_ptr<ConnIoBase> conn;
  std::string target;
  std::map<std::string, std::string> headers;
  std::string serverName;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<WsMessage> inbox;
  std::deque<std::string> pongs;
  FakeRelayConnection::Ended end;
  std::uint64_t queued = 0;
  std::uint64_t done = 0;
  std::string sendError;

  void pushMessage(WsMessage m) {
    std::lock_guard lock(mu);
    inbox.push_back(std::move(m));
    cv.notify_all();
  }
  void pushPong(std::string data) {
    std::lock_guard lock(mu);
    pongs.push_back(std::move(data));
    cv.notify_all();
  }
  void markEnded(bool closeFrame, std::uint16_t code, std::string error) {
    std::lock_guard lock(mu);
    if (end.ended) return;
    end.ended = true;
    end.closeFrameReceived = closeFrame;
    end.closeCode = code;
    end.error = std::move(error);
    cv.notify_all();
  }
  void finishSend(const std::string& error) {
    std::lock_guard lock(mu);
    ++done;
    if (!error.empty() && sendError.empty()) sendError = error;
    cv.notify_all();
  }
};

}  // namespace quorvel::testsupport::detail

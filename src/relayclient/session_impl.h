// Internals of a relay session shared by its implementation files.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "protocol/control.h"
#include "protocol/data.h"
#include "relayclient/connection.h"
#include "relayclient/relay_sink.h"
#include "relayclient/session.h"
#include "base/task_group.h"

namespace quorvel::relayclient {

class ServeState;

struct Session::Impl {
  Impl();
  ~Impl();

  // Every task of the session runs on this context's one thread, so the
  // session's tables need no locks of their own.
  boost::asio::io_context ioc;
  std::thread thread;
  std::thread::id threadId;

  // Every task of the session, and their one cancellation.
  base::TaskGroup tasks{ioc.get_executor()};

  // Present from before the dial on, so that stopping the session closes
  // it in every phase.
  std::unique_ptr<WsConnection> conn;
  Duration timeout{};
  // The serving state, from ServeRelay on; kept until the session's thread
  // has ended, so that winding-down tasks can still use it (the forwarders'
  // tasks refer to it, and to the forwarders in it, without owning it).
  std::shared_ptr<ServeState> serve;
  // The caller's context of the handshake, for the error of a handshake
  // that its end cut short.
  Context handshakeCtx;

  boost::asio::any_io_executor executor() { return ioc.get_executor(); }
  bool onThread() const { return std::this_thread::get_id() == threadId; }

  // Runs a task of the session on its thread and waits for its result.
  template <typename T>
  T runBlocking(Task<T> task);

  // The one place where a caller's context reaches the session: once `ctx`
  // is done, `atOnce` runs (on the thread that ended it; it may only record
  // why) and stop() runs on the session's thread. Each call replaces the
  // context watched before (the dial's, the handshake's, the serving one);
  // a replaced context's end no longer stops anything. Called by the
  // session's caller, never on its thread.
  void stopWhenDone(const Context& ctx, std::function<void()> atOnce = {});
  // The session's stop sequence, on its thread: closes the connection, then
  // stopTasks().
  void stop();
  // Ends the serving state (when serving: it records why, closes the queue
  // and both forwarders' tables) and cancels every task. The serving loop's
  // way out runs it as it is; stop() closes the connection first.
  void stopTasks();

  // Awaited coroutines take their arguments by reference: callers pass named
  // objects that outlive the call (g++ 12 mishandles temporaries inside a
  // co_await expression, so none are created there).
  Task<Status> sendAuth(const std::string& requestID, const std::string& token);
  Task<Status> writeControl(protocol::MessageType type, const std::string& requestID, const protocol::Payload& payload);
  // The frame's payload must stay valid until the write completed.
  Task<Status> writeData(const protocol::DataFrame& frame);
  // UDP data frames back to back, in one turn of the urgent lane; their
  // payloads must stay valid until the write completed.
  Task<Status> writeDatagrams(std::span<const protocol::DataFrame> frames);
  // Writes one encoded message under the connection's write lock, bounded by
  // `timeout` from the moment its turn comes.
  Task<Status> writeMessage(bool text, const void* data, std::size_t size);
  Task<Status> writeMessage(bool text, const WsBuffers& data, WriteLane lane);

  // Reads one answer of the handshake (`asked`: Auth or RelayRegister).
  Task<Result<protocol::ControlFrame>> readHandshakeAnswer(protocol::MessageType asked);

  // Runs the token provider with `ctx` on a thread of its own (it may block)
  // and waits for its result, or for the task's cancellation: then the
  // error `stop` records (ErrCanceled when none). The thread is joined when
  // the session ends, even when the provider ignores the cancellation.
  Task<Result<std::string>> callTokenProvider(const TokenProvider& provider, const Context& ctx,
                                              const StopReason& stop);

  // Closes the connection; on the session's thread.
  void closeNow();
  // Closes the connection from any thread.
  void closeAsync();

 private:
  struct Helper {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  // Joins helper threads that are done; on the session's thread.
  void joinFinishedHelpers();
  std::vector<Helper> helpers_;

  Context::Callback bridge_;
  // Which stopWhenDone call is current; a stop posted for an older one is
  // dropped.
  std::atomic<std::uint64_t> bridgeGeneration_{0};

  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
};

template <typename T>
T Session::Impl::runBlocking(Task<T> task) {
  std::promise<T> done;
  auto result = done.get_future();
  auto begin = [this, task = std::move(task), &done]() mutable {
    tasks.run(std::move(task), [&done](std::exception_ptr e, T value) {
      if (e) {
        // Our tasks do not throw; a failure here is out of memory or a bug.
        done.set_exception(e);
        return;
      }
      done.set_value(std::move(value));
    });
  };
  // The group belongs to the session's thread.
  boost::asio::post(ioc, std::move(begin));
  return result.get();
}

}  // namespace quorvel::relayclient

// The session's internals (its thread, the stop sequence, the token
// provider's helper threads, serialised writes), dialling, the two
// handshake exchanges and closing.
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <initializer_list>
#include <type_traits>
#include <variant>

#include "relayclient/serve_state.h"
#include "relayclient/session_impl.h"

namespace quorvel::relayclient {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// ---- session internals ----------------------------------------------------

Session::Impl::Impl()
    : work_(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(ioc.get_executor())) {
  // The work guard already exists here, so run() does not return for lack of work before the first
  // task is posted.
  thread = std::thread([this] { ioc.run(); });
  threadId = thread.get_id();
}

Session::Impl::~Impl() {
  bridge_.reset();
  // Stop the session and let the remaining tasks wind down: they end once
  // their sockets are closed and their waits cancelled.
  asio::post(ioc, [this] { stop(); });
  work_.reset();
  thread.join();
  for (auto& h : helpers_) h.thread.join();
  helpers_.clear();
  serve.reset();
  conn.reset();
}

// Must run on the session's thread. The connection is null until attach() has run, for example
// when dialling failed.
void Session::Impl::closeNow() {
  if (conn) conn->close();
}

void Session::Impl::stopWhenDone(const Context& ctx, std::function<void()> atOnce) {
  bridge_.reset();
  const std::uint64_t generation = ++bridgeGeneration_;
  bridge_ = ctx.onCancel([this, generation, atOnce = std::move(atOnce)] {
    if (atOnce) atOnce();
    asio::post(ioc, [this, generation] {
      if (bridgeGeneration_.load() == generation) stop();
    });
  });
}

void Session::Impl::stop() {
  closeNow();
  stopTasks();
}

void Session::Impl::stopTasks() {
  if (serve) serve->shutdown();
  tasks.cancel();
}

void Session::Impl::closeAsync() {
  if (onThread()) {
    closeNow();
    return;
  }
  asio::post(ioc, [this] { closeNow(); });
}

// ---- token provider ------------------------------------------------------------

namespace {

// The result of one provider call, handed from the helper thread to the
// session's thread. Only the session's thread reads or writes its fields.
struct ProviderCall {
  std::optional<Result<std::string>> result;
  asio::steady_timer* waiter = nullptr;
};

}  // namespace

void Session::Impl::joinFinishedHelpers() {
  for (auto it = helpers_.begin(); it != helpers_.end();) {
    if (it->finished->load()) {
      it->thread.join();  // the thread has handed its result over and is ending
      it = helpers_.erase(it);
    } else {
      ++it;
    }
  }
}

Task<Result<std::string>> Session::Impl::callTokenProvider(const TokenProvider& provider, const Context& ctx,
                                                           const StopReason& stop) {
  joinFinishedHelpers();
  auto ex = executor();
  auto call = std::make_shared<ProviderCall>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  asio::steady_timer waiter(ex);
  waiter.expires_at(Clock::time_point::max());
  call->waiter = &waiter;

  std::thread helper([provider, ctx, call, ex, finished]() mutable {
    Result<std::string> r = fail("token provider failed");
    try {
      r = provider(ctx);
    } catch (const std::exception& e) {
      r = fail(std::string("token provider failed: ") + e.what());
    } catch (...) {
    }
    asio::post(ex, [call = std::move(call), r = std::move(r)]() mutable {
      call->result = std::move(r);
      if (call->waiter) call->waiter->cancel();
    });
    finished->store(true);
  });
  helpers_.push_back({std::move(helper), finished});

  // The wait ends with the answer or when the task is cancelled (the
  // session stops its tasks when it stops); a late answer is dropped, and
  // the helper is joined when the session ends.
  while (!call->result) {
    auto [ec] = co_await waiter.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    if (call->result) break;
    if (co_await base::taskCancelled()) break;
  }
  call->waiter = nullptr;
  if (call->result) co_return std::move(*call->result);
  co_return fail(stop.why().value_or(ErrCanceled));
}

// ---- writes ----------------------------------------------------------------------

Task<Status> Session::Impl::writeMessage(bool text, const void* data, std::size_t size) {
  const WsBuffers buffers{asio::buffer(data, size), asio::const_buffer()};
  co_return co_await writeMessage(text, buffers, WriteLane::Urgent);
}

Task<Status> Session::Impl::writeMessage(bool text, const WsBuffers& data, WriteLane lane) {
  if (!conn || conn->closed()) co_return fail(ErrConnectionClosed);
  co_return co_await conn->write(text, data, timeout, lane);
}

Task<Status> Session::Impl::writeControl(protocol::MessageType type, const std::string& requestID,
                                         const protocol::Payload& payload) {
  auto encoded = protocol::EncodeControl(type, requestID, payload);
  if (!encoded) co_return fail(encoded.error());
  co_return co_await writeMessage(true, encoded->data(), encoded->size());
}

Task<Status> Session::Impl::writeData(const protocol::DataFrame& frame) {
  // Only the 24-byte header is encoded; the payload goes out from where it
  // lies, so a frame is copied once (by the masking) on its way out.
  auto header = protocol::EncodeDataFrameHeader(frame);
  if (!header) co_return fail(header.error());
  // The header is a local of this coroutine, but the payload belongs to the caller and must stay
  // unchanged until the write completes.
  const WsBuffers buffers{asio::buffer(*header), asio::buffer(frame.Payload.data(), frame.Payload.size())};
  // A datagram goes before queued stream frames; streams take turns.
  const WriteLane lane = frame.Kind == protocol::DataKindUDP ? WriteLane::Urgent : WriteLane::Stream;
  co_return co_await writeMessage(false, buffers, lane);
}

Task<Status> Session::Impl::writeDatagrams(std::span<const protocol::DataFrame> frames) {
  if (!conn || conn->closed()) co_return fail(ErrConnectionClosed);
  std::vector<std::array<std::uint8_t, protocol::DataFrameHeaderSize>> headers(frames.size());
  std::vector<WsBuffers> buffers;
  buffers.reserve(frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    auto header = protocol::EncodeDataFrameHeader(frames[i]);
    if (!header) co_return fail(header.error());
    headers[i] = *header;
    buffers.push_back({asio::buffer(headers[i]), asio::buffer(frames[i].Payload.data(), frames[i].Payload.size())});
  }
  const std::span<const WsBuffers> messages(buffers);
  co_return co_await conn->writeBatch(false, messages, timeout, WriteLane::Urgent);
}

Task<Status> Session::Impl::sendAuth(const std::string& requestID, const std::string& token) {
  if (token.empty()) co_return fail("token is required");
  const protocol::Payload payload = protocol::AuthPayload{token};
  co_return co_await writeControl(protocol::MessageType::Auth, requestID, payload);
}

Task<Result<protocol::ControlFrame>> Session::Impl::readHandshakeAnswer(protocol::MessageType asked) {
  const std::string what(protocol::WireName(asked));
  auto msg = co_await conn->read();
  if (!msg) co_return failWrap("read " + what + " response", msg.error());
  if (msg->type != WsText) {
    co_return fail("unexpected " + what + " websocket message type: " + std::to_string(msg->type));
  }
  auto frame = protocol::DecodeControl(msg->text());
  if (!frame) co_return fail(frame.error());
  co_return frame;
}

namespace {

// Decodes the answer of a handshake exchange and hands it to `take`. A type
// not in `answers` is "unexpected", even one whose payload would not decode.
template <typename Take>
Status decodeAnswer(const protocol::ControlFrame& frame, protocol::MessageType asked,
                    std::initializer_list<protocol::MessageType> answers, Take take) {
  const auto type = protocol::ParseMessageType(frame.Type);
  if (!type || std::ranges::find(answers, *type) == answers.end()) {
    return fail("unexpected " + std::string(protocol::WireName(asked)) + " response type: " + frame.Type);
  }
  auto msg = protocol::DecodeMessage(frame, protocol::Receiver::Client);
  if (!msg) return fail(msg.error().Error);
  std::visit(take, *msg);
  return {};
}

template <typename Message>
constexpr bool isErrorAnswer = std::is_same_v<decltype(Message::Payload), protocol::ErrorPayload>;

Task<Result<AuthResponse>> authExchange(Session::Impl* s, std::string token) {
  s->conn->setReadDeadline(Clock::now() + s->timeout);
  const std::string requestID = "auth-1";
  if (auto sent = co_await s->sendAuth(requestID, token); !sent) co_return failWrap("send auth", sent.error());
  auto frame = co_await s->readHandshakeAnswer(protocol::MessageType::Auth);
  if (!frame) co_return fail(frame.error());
  AuthResponse r{frame->Type, frame->RequestID, {}, {}, {}};
  using enum protocol::MessageType;
  auto decoded = decodeAnswer(*frame, Auth, {AuthOK, Error, AuthError, RelayError, ReauthRequired},
                              [&r]<typename M>(const M& m) {
                                if constexpr (std::is_same_v<M, protocol::AuthOKMessage>) {
                                  r.AuthOK = m.Payload;
                                } else if constexpr (isErrorAnswer<M>) {
                                  r.Error = m.Payload;
                                } else if constexpr (std::is_same_v<M, protocol::ReauthRequiredMessage>) {
                                  r.ReauthRequired = m.Payload;
                                }
                              });
  if (!decoded) co_return fail(decoded.error());
  co_return r;
}

Task<Result<RegisterResponse>> registerExchange(Session::Impl* s, protocol::RelayRegisterPayload payload) {
  s->conn->setReadDeadline(Clock::now() + s->timeout);
  auto encoded = protocol::EncodeControl(protocol::MessageType::RelayRegister, "relay-1", payload);
  if (!encoded) co_return fail(encoded.error());
  if (auto sent = co_await s->writeMessage(true, encoded->data(), encoded->size()); !sent) {
    co_return failWrap("send relay_register", sent.error());
  }
  auto frame = co_await s->readHandshakeAnswer(protocol::MessageType::RelayRegister);
  if (!frame) co_return fail(frame.error());
  RegisterResponse r{frame->Type, frame->RequestID, {}, {}, {}};
  // "auth_error" answers only the authentication.
  using enum protocol::MessageType;
  auto decoded = decodeAnswer(*frame, RelayRegister, {Error, RelayError, ReauthRequired, RelayRegistered},
                              [&r]<typename M>(const M& m) {
                                if constexpr (isErrorAnswer<M>) {
                                  r.Error = m.Payload;
                                } else if constexpr (std::is_same_v<M, protocol::ReauthRequiredMessage>) {
                                  r.ReauthRequired = m.Payload;
                                } else if constexpr (std::is_same_v<M, protocol::RelayRegisteredMessage>) {
                                  r.Registered = m.Payload;
                                }
                              });
  if (!decoded) co_return fail(decoded.error());
  co_return r;
}

// As a task, the close can be passed to runBlocking, so the caller knows it has happened before
// going on.
Task<Status> closeTask(Session::Impl* s) {
  s->closeNow();
  co_return Status{};
}

// Installs the connection from a task on the session's executor, where the other code that uses it
// runs.
Task<Status> attach(Session::Impl* s, std::unique_ptr<WsConnection> conn) {
  s->conn = std::move(conn);
  co_return Status{};
}

Task<Status> dialTask(Session::Impl* s, Context ctx, Duration handshakeTimeout, NameLookup lookup) {
  co_return co_await s->conn->dial(ctx, handshakeTimeout, lookup);
}

}  // namespace

// ---- public operations -----------------------------------------------------

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Session::~Session() = default;

Result<Session::Dialed> Session::DialAuthenticated(const Context& ctx, const std::string& token,
                                                   const DialOptions* dialOptions, Duration timeout,
                                                   const std::string& url, NameLookup lookup) {
  if (token.empty()) return fail("token is required");
  if (timeout <= Duration::zero()) timeout = DefaultSessionTimeout;
  auto impl = std::make_unique<Impl>();
  impl->timeout = timeout;
  auto conn = newWebSocket(impl->executor(), url);
  if (!conn) return failWrap("connect relay daemon", conn.error());
  impl->runBlocking(attach(impl.get(), std::move(*conn)));

  const Duration handshake = dialOptions ? dialOptions->HandshakeTimeout : DialOptions{}.HandshakeTimeout;
  auto dialCtx = Context::withTimeout(ctx, timeout);
  impl->stopWhenDone(dialCtx.ctx);
  auto dialed = impl->runBlocking(dialTask(impl.get(), dialCtx.ctx, handshake, std::move(lookup)));
  // Until ServeRelay the caller's context governs the connection: its end
  // closes it, so a read waiting for an answer of a silent relay ends at once.
  impl->stopWhenDone(ctx);
  dialCtx.cancel();
  if (!dialed) return failWrap("connect relay daemon", dialed.error());
  impl->handshakeCtx = ctx;

  auto answer = impl->runBlocking(authExchange(impl.get(), token));
  if (!answer) {
    impl->runBlocking(closeTask(impl.get()));
    if (auto why = ctx.err()) return failWrap("connect relay daemon", *why);
    return fail(answer.error());
  }
  if (answer->MessageKind() != protocol::MessageType::AuthOK) {
    impl->runBlocking(closeTask(impl.get()));
    return Dialed{nullptr, std::move(*answer)};
  }
  return Dialed{std::unique_ptr<Session>(new Session(std::move(impl))), std::move(*answer)};
}

Result<RegisterResponse> Session::RegisterRelay(const std::string& displayName, const std::string& localHost,
                                                std::int64_t localPort, const std::string& protocolMode,
                                                std::int64_t publicPort) {
  protocol::RelayRegisterPayload payload{displayName, localHost, localPort, protocolMode, publicPort};
  auto answer = impl_->runBlocking(registerExchange(impl_.get(), std::move(payload)));
  if (!answer) {
    // There is no context parameter, so the one given to the dial explains a cancellation. A
    // failure here does not close the connection.
    if (auto why = impl_->handshakeCtx.err()) return failWrap("register relay", *why);
  }
  return answer;
}

// From another thread this only queues the close and may return before it has happened; the status
// is success either way.
Status Session::Close() {
  if (impl_) impl_->closeAsync();
  return {};
}

}  // namespace quorvel::relayclient

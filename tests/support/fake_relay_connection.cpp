// The test-facing side of one fake relay connection: the queues of what the
// client sent, the expectations a test checks them against, and the sends
// it scripts. No Asio: commands go to the I/O thread (fake_relay_server.cpp)
// through postToIo, and what that thread reports arrives in ConnShared.
#include <optional>
#include <span>
#include <string>

#include "protocol/data.h"
#include "support/fake_relay_server.h"
#include "support/fake_relay_shared.h"

namespace quorvel::testsupport {

FakeRelayConnection::FakeRelayConnection(std::shared_ptr<detail::ConnShared> shared) : shared_(std::move(shared)) {}

// Only asks the I/O thread to abort the connection and does not wait for it. The weak pointer
// makes this a no-op when the connection is already gone.
FakeRelayConnection::~FakeRelayConnection() {
  detail::postToIo(*shared_->io, [w = shared_->conn] {
    if (auto c = w.lock()) c->abort();
  });
}

// This and the next two accessors read the shared state without taking mu, so those fields must be
// set before a test gets the object and stay unchanged afterwards.
std::string FakeRelayConnection::requestTarget() const {
  return shared_->target;
}
std::map<std::string, std::string> FakeRelayConnection::requestHeaders() const {
  return shared_->headers;
}
std::string FakeRelayConnection::tlsServerName() const {
  return shared_->serverName;
}

std::optional<WsMessage> FakeRelayConnection::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(shared_->mu);
  shared_->cv.wait_for(lock, timeout, [&] { return !shared_->inbox.empty() || shared_->end.ended; });
  // Tests the queue and not the end flag, so messages that arrived before the connection ended are
  // still handed out. After two messages and a close, two calls return them and the third returns
  // none without waiting.
  if (shared_->inbox.empty()) return std::nullopt;
  WsMessage m = std::move(shared_->inbox.front());
  shared_->inbox.pop_front();
  return m;
}

namespace {

// Takes mu itself, so it must be called without the lock held; next() has released it by then.
std::string noMessage(const detail::ConnShared& s, const std::string& wanted) {
  std::lock_guard lock(s.mu);
  if (s.end.ended) return "connection ended (" + s.end.error + ") while waiting for " + wanted;
  return "timed out waiting for " + wanted;
}

std::string preview(const std::string& data) {
  return data.size() <= 200 ? data : data.substr(0, 200) + "...";
}

}  // namespace

// Judges exactly the next message and skips nothing. A message of the wrong kind or type is
// already off the queue when the error is returned, so a second call looks at the one after it.
Result<protocol::ControlFrame> FakeRelayConnection::expectControl(const std::string& type,
                                                                  std::chrono::milliseconds timeout) {
  std::string wanted = "control frame \"" + type + "\"";
  auto m = next(timeout);
  if (!m) return fail(noMessage(*shared_, wanted));
  if (!m->text) return fail("got a binary message of " + std::to_string(m->data.size()) + " bytes, want " + wanted);
  auto frame = protocol::DecodeControl(m->data);
  if (!frame)
    return fail(Err::WithCause(
        "got an undecodable text message " + preview(m->data) + " (" + frame.error().text() + "), want " + wanted,
        frame.error()));
  if (frame->Type != type) return fail("got control frame " + preview(m->data) + ", want " + wanted);
  return frame;
}

Result<ReceivedData> FakeRelayConnection::expectData(std::chrono::milliseconds timeout) {
  auto m = next(timeout);
  if (!m) return fail(noMessage(*shared_, "a data frame"));
  if (m->text) return fail("got text message " + preview(m->data) + ", want a data frame");
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(m->data.data()), m->data.size());
  auto frame = protocol::DecodeDataFrame(bytes);
  if (!frame) return fail(Err::Wrap("got an undecodable binary message", frame.error()));
  ReceivedData out;
  out.Version = frame->Version;
  out.Kind = frame->Kind;
  out.Reserved = frame->Reserved;
  out.RelayID = frame->RelayID;
  out.StreamID = frame->StreamID;
  // Copies the bytes, so the result does not depend on m, which ends with this call.
  out.Payload.assign(reinterpret_cast<const char*>(frame->Payload.data()), frame->Payload.size());
  return out;
}

// Common path of the scripted sends. The send is counted in queued before it is posted, so a
// flush() called right afterwards includes it; when the command cannot reach the connection,
// finishSend() is given the reason instead.
void FakeRelayConnection::post(int kind, std::string data, std::uint16_t code) {
  {
    std::lock_guard lock(shared_->mu);
    ++shared_->queued;
  }
  detail::Command cmd{kind, std::move(data), code};
  // The weak pointer keeps a waiting command from prolonging the connection's life, while the
  // strong one to the shared state lets a failure be recorded even after this object is destroyed.
  bool posted = detail::postToIo(*shared_->io, [w = shared_->conn, s = shared_, cmd = std::move(cmd)]() mutable {
    if (auto c = w.lock()) {
      c->command(std::move(cmd));
    } else {
      s->finishSend("connection is gone");
    }
  });
  if (!posted) shared_->finishSend("server stopped");
}

void FakeRelayConnection::sendText(std::string text) {
  post(detail::kText, std::move(text));
}
void FakeRelayConnection::sendBinary(std::string bytes) {
  post(detail::kBinary, std::move(bytes));
}
void FakeRelayConnection::sendRawBytes(std::string bytes) {
  post(detail::kRaw, std::move(bytes));
}
void FakeRelayConnection::ping(std::string data) {
  post(detail::kPing, std::move(data));
}
void FakeRelayConnection::close(std::uint16_t code, std::string reason) {
  post(detail::kClose, std::move(reason), code);
}
void FakeRelayConnection::drop() {
  post(detail::kDrop, {});
}
void FakeRelayConnection::closeFrameThen(std::optional<std::uint16_t> code, std::string reason, AfterClose after) {
  std::string payload;
  // The payload starts with the code, high byte first: 1000 is 0x03E8 and becomes 03 E8. A control
  // frame carries at most 125 bytes, which leaves 123 for the reason. Without a code the payload
  // stays empty and the reason is not sent.
  if (code) {
    payload.push_back(static_cast<char>(*code >> 8));
    payload.push_back(static_cast<char>(*code & 0xff));
    payload += reason.substr(0, 123);
  }
  // The close code is already in the payload, so the command's code field carries the action to
  // take after the frame.
  post(detail::kCloseFrameThen, std::move(payload), static_cast<std::uint16_t>(after));
}

void FakeRelayConnection::sendControl(const std::string& type, const std::string& requestID,
                                      const protocol::Payload& payload) {
  auto text = protocol::EncodeControl(type, requestID, payload);
  if (!text) {
    // Never sent: visible through lastSendError() and flush() still counts it.
    std::lock_guard lock(shared_->mu);
    // Both counters rise together, so the number of sends still outstanding stays the same.
    ++shared_->queued;
    ++shared_->done;
    if (shared_->sendError.empty()) shared_->sendError = "encode control frame: " + text.error().text();
    shared_->cv.notify_all();
    return;
  }
  sendText(std::move(*text));
}

void FakeRelayConnection::sendData(std::uint8_t kind, std::uint64_t relayID, std::uint64_t streamID,
                                   std::string payload) {
  protocol::DataFrame frame;
  frame.Kind = kind;
  frame.RelayID = relayID;
  frame.StreamID = streamID;
  // Only a view of the parameter, which therefore has to stay alive and unmoved until the frame is
  // encoded below.
  frame.Payload = std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
  auto bytes = protocol::EncodeDataFrame(frame);
  if (!bytes) {
    std::lock_guard lock(shared_->mu);
    ++shared_->queued;
    ++shared_->done;
    // An earlier error is kept, since the first failure usually explains the later ones.
    if (shared_->sendError.empty()) shared_->sendError = "encode data frame: " + bytes.error().text();
    shared_->cv.notify_all();
    return;
  }
  sendBinary(std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

// Pongs have a queue of their own, so waiting for one leaves the messages for next() untouched. As
// there, those received before the end are still returned.
std::optional<std::string> FakeRelayConnection::waitPong(std::chrono::milliseconds timeout) {
  std::unique_lock lock(shared_->mu);
  shared_->cv.wait_for(lock, timeout, [&] { return !shared_->pongs.empty() || shared_->end.ended; });
  if (shared_->pongs.empty()) return std::nullopt;
  std::string data = std::move(shared_->pongs.front());
  shared_->pongs.pop_front();
  return data;
}

bool FakeRelayConnection::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(shared_->mu);
  // Fixes the goal at the time of the call: with 5 sends queued and 3 done it waits for 5, even if
  // more are queued meanwhile. Sends that failed to encode count as done, so true does not mean
  // that everything was sent; lastSendError() tells.
  std::uint64_t target = shared_->queued;
  return shared_->cv.wait_for(lock, timeout, [&] { return shared_->done >= target; });
}

std::string FakeRelayConnection::lastSendError() const {
  std::lock_guard lock(shared_->mu);
  return shared_->sendError;
}

// Returns before the I/O thread has acted. The request is not counted in queued, so flush() does
// not wait for it.
void FakeRelayConnection::stopReading() {
  detail::postToIo(*shared_->io, [w = shared_->conn] {
    if (auto c = w.lock()) c->setReading(false);
  });
}

void FakeRelayConnection::resumeReading() {
  detail::postToIo(*shared_->io, [w = shared_->conn] {
    if (auto c = w.lock()) c->setReading(true);
  });
}

FakeRelayConnection::Ended FakeRelayConnection::waitEnded(std::chrono::milliseconds timeout) {
  std::unique_lock lock(shared_->mu);
  shared_->cv.wait_for(lock, timeout, [&] { return shared_->end.ended; });
  // After a time-out this is returned with ended still false, so callers must check that field
  // before using the rest.
  return shared_->end;
}

}  // namespace quorvel::testsupport

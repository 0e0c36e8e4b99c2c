/*
 * Drives one Beast WebSocket stream over plain TCP for a single-threaded caller. Connecting and
 * sending block directly, while reads are started as asynchronous operations and the private
 * io_context is run until they finish, so nothing progresses between calls. connect() has to
 * succeed before anything else is of use. The control helpers build a JSON frame, send it and take
 * the next message that arrives as the answer, so an unread earlier message would be mistaken for
 * it.
 */
#include "ws_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace quorvel::server::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// ws is built on ioc, so ioc must stay declared first: it is then constructed before the stream
// and destroyed after it.
struct WsClient::Impl {
  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
};

namespace {

// Runs one asynchronous operation of the client to its end. Reads are
// asynchronous because the stream's time-out applies to asynchronous
// operations only; a read that times out closes the connection.
template <class Start>
beast::error_code runOne(WsClient::Impl& impl, Start start) {
  beast::error_code result = net::error::would_block;
  start([&result](beast::error_code ec, std::size_t) { result = ec; });
  // A finished run() leaves the context stopped. Without restart() the second read would return at
  // once, with would_block still in result.
  impl.ioc.restart();
  impl.ioc.run();
  return result;
}

}  // namespace

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}
// Closes the TCP socket without a WebSocket close handshake. The error is ignored, as the socket
// may never have been opened.
WsClient::~WsClient() {
  beast::error_code ec;
  impl_->ws.next_layer().socket().close(ec);
}

bool WsClient::connect(std::uint16_t port, const std::string& path, const char* from) {
  beast::error_code ec;
  auto& s = impl_->ws.next_layer();
  s.expires_after(std::chrono::seconds(5));
  // bind() needs an open socket, hence the explicit open; port 0 lets the system choose the source
  // port. The socket is opened for IPv4, so the source must be an IPv4 address.
  if (from) {
    s.socket().open(tcp::v4(), ec);
    if (!ec) s.socket().bind(tcp::endpoint(net::ip::make_address(from), 0), ec);
    if (ec) return false;
  }
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return false;
  impl_->ws.handshake("127.0.0.1:" + std::to_string(port), path, ec);
  s.expires_never();
  // Each send goes out as a single frame, and incoming messages have no size limit.
  impl_->ws.auto_fragment(false);
  impl_->ws.read_message_max(0);
  return !ec;
}

bool WsClient::sendText(const std::string& data) {
  beast::error_code ec;
  impl_->ws.next_layer().expires_after(std::chrono::seconds(5));
  impl_->ws.text(true);
  impl_->ws.write(net::buffer(data), ec);
  impl_->ws.next_layer().expires_never();
  return !ec;
}

bool WsClient::sendBinary(const std::string& data) {
  beast::error_code ec;
  impl_->ws.next_layer().expires_after(std::chrono::seconds(5));
  impl_->ws.binary(true);
  impl_->ws.write(net::buffer(data), ec);
  impl_->ws.next_layer().expires_never();
  return !ec;
}

std::optional<WsMessage> WsClient::read(std::chrono::milliseconds timeout) {
  beast::flat_buffer buf;
  impl_->ws.next_layer().expires_after(timeout);
  auto ec = runOne(*impl_, [&](auto done) { impl_->ws.async_read(buf, std::move(done)); });
  impl_->ws.next_layer().expires_never();
  if (ec) return std::nullopt;
  return WsMessage{impl_->ws.got_text(), beast::buffers_to_string(buf.data())};
}

bool WsClient::waitClosed(std::chrono::milliseconds timeout) {
  // Set once before the loop, so the limit covers all reads together: a server that keeps sending
  // messages cannot stretch the wait.
  impl_->ws.next_layer().expires_after(timeout);
  for (;;) {
    beast::flat_buffer buf;
    auto ec = runOne(*impl_, [&](auto done) { impl_->ws.async_read(buf, std::move(done)); });
    if (ec == beast::error::timeout) return false;
    if (ec) return true;
  }
}

int WsClient::closeCode() const {
  return impl_->ws.reason().code;
}

std::string WsClient::auth(const std::string& token) {
  nlohmann::json j{{"type", "auth"}, {"request_id", "auth-1"}, {"payload", {{"token", token}}}};
  if (!sendText(j.dump())) return "";
  auto m = read();
  return m ? controlType(m->data) : "";
}

std::optional<WsMessage> WsClient::registerRelay(const std::string& mode, std::int64_t localPort,
                                                 std::int64_t publicPort) {
  // The answer is returned whatever its type, so the caller has to tell success from refusal, for
  // example with controlType().
  nlohmann::json j{
      {"type", "relay_register"},
      {"request_id", "relay-1"},
      {"payload",
       {{"local_host", "127.0.0.1"}, {"local_port", localPort}, {"protocol_mode", mode}, {"public_port", publicPort}}}};
  if (!sendText(j.dump())) return std::nullopt;
  return read();
}

std::string controlType(const std::string& text) {
  // With exceptions turned off, text that is not JSON gives a discarded value, which is_object()
  // below rejects.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("type") || !j["type"].is_string()) return "";
  return j["type"].get<std::string>();
}

std::string payloadField(const std::string& text, const std::string& key) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("payload") || !j["payload"].is_object() || !j["payload"].contains(key)) return "";
  auto v = j["payload"][key];
  // Strings come back without quotes and other values as JSON, so 7 becomes "7". A missing field
  // and an empty string both give "".
  return v.is_string() ? v.get<std::string>() : v.dump();
}

}  // namespace quorvel::server::test

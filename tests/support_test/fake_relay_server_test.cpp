// Tests of the fake relay server itself, driven by a minimal Beast client.
#include "support/fake_relay_server.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <thread>

#include "protocol/control.h"
#include "protocol/data.h"
#include "support/test_ca.h"

namespace quorvel::testsupport {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;

using PlainStream = beast::tcp_stream;
using TLSStream = beast::ssl_stream<beast::tcp_stream>;

// Makes a co_await store its error in `ec` and return normally instead of throwing. `ec` is held
// by reference and must outlive the operation.
auto onError(error_code& ec) {
  return net::redirect_error(net::use_awaitable, ec);
}

// Outcome of one read. `text` and `data` describe a message only when `ec` is clear; `closeCode`
// stays 0 until the peer's close frame has arrived with a code.
struct ReadResult {
  error_code ec;
  bool text = false;
  std::string data;
  std::uint16_t closeCode = 0;
};

// Connects to 127.0.0.1:port (through a CONNECT proxy when proxyPort is set),
// does TLS for `host` when the stream is TLS, then the WebSocket upgrade.
template <typename Next>
net::awaitable<error_code> dial(websocket::stream<Next>* ws, std::uint16_t port, std::string host, std::string target,
                                std::uint16_t proxyPort) {
  error_code ec;
  auto& lowest = beast::get_lowest_layer(*ws);
  // With a proxy the TCP peer changes, but `port` remains the destination named in the CONNECT
  // request and the Host header.
  tcp::endpoint endpoint(net::ip::address_v4::loopback(), proxyPort ? proxyPort : port);
  co_await lowest.async_connect(endpoint, onError(ec));
  if (ec) co_return ec;
  std::string authority = host + ":" + std::to_string(port);
  if (proxyPort != 0) {
    std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
    co_await net::async_write(lowest.socket(), net::buffer(request), onError(ec));
    if (ec) co_return ec;
    std::string answer;
    // This may read past the blank line, but nothing of the tunnel is lost: in both TLS and
    // WebSocket the client speaks first.
    co_await net::async_read_until(lowest.socket(), net::dynamic_buffer(answer), "\r\n\r\n", onError(ec));
    if (ec) co_return ec;
    // Any other answer is turned into connection_refused, so callers see a refused tunnel as an
    // ordinary dial error.
    if (answer.rfind("HTTP/1.1 200", 0) != 0) co_return error_code(net::error::connection_refused);
  }
  // Must be resolved at compile time, because a plain TCP stream has no TLS handle or handshake to
  // call.
  if constexpr (std::is_same_v<Next, TLSStream>) {
    // The server name travels in the first handshake message, so it has to be set before
    // async_handshake.
    SSL_set_tlsext_host_name(ws->next_layer().native_handle(), host.c_str());
    // Chain verification alone would accept a certificate issued for another host; this callback
    // also matches `host` against the certificate's names and addresses.
    ws->next_layer().set_verify_callback(ssl::host_name_verification(host));
    co_await ws->next_layer().async_handshake(ssl::stream_base::client, onError(ec));
    if (ec) co_return ec;
  }
  co_await ws->async_handshake(authority, target, onError(ec));
  co_return ec;
}

// Reads one whole message, however many frames it came in. Beast handles control frames inside the
// read, so pings are answered and a close frame is echoed only while a read like this is running.
template <typename Next>
net::awaitable<ReadResult> readOne(websocket::stream<Next>* ws) {
  beast::flat_buffer buffer;
  ReadResult r;
  co_await ws->async_read(buffer, onError(r.ec));
  r.text = ws->got_text();
  r.data = beast::buffers_to_string(buffer.data());
  r.closeCode = static_cast<std::uint16_t>(ws->reason().code);
  co_return r;
}

// `data` is taken by value so that the coroutine frame keeps the bytes alive until the write
// completes. The text flag sticks to the stream, so it is set before each message.
template <typename Next>
net::awaitable<error_code> writeOne(websocket::stream<Next>* ws, bool text, std::string data) {
  error_code ec;
  ws->text(text);
  co_await ws->async_write(net::buffer(data), onError(ec));
  co_return ec;
}

// Runs the full closing handshake: sends the close frame, then waits for the peer's, discarding
// messages that arrive in between.
template <typename Next>
net::awaitable<error_code> closeWith(websocket::stream<Next>* ws, std::uint16_t code) {
  error_code ec;
  websocket::close_reason why(static_cast<websocket::close_code>(code));
  co_await ws->async_close(why, onError(ec));
  co_return ec;
}

// A WebSocket client on the test's thread: every call runs the client's
// io_context until that operation finished, failing the test (and closing the
// socket) after 10 seconds.
template <typename Next>
struct Client {
  // The order of these members matters: `ws` uses both others and is destroyed first, `ioc` last.
  net::io_context ioc;
  std::optional<ssl::context> tls;
  std::optional<websocket::stream<Next>> ws;

  // The requires clauses leave one usable constructor per stream type, so a TLS client cannot be
  // made without a CA to verify against.
  Client() requires std::is_same_v<Next, PlainStream> { ws.emplace(ioc); }
  explicit Client(const TestCA& ca) requires std::is_same_v<Next, TLSStream> {
    tls.emplace(ssl::context::tls_client);
    tls->load_verify_file(ca.caFile());
    tls->set_verify_mode(ssl::verify_peer);
    ws.emplace(ioc, *tls);
  }

  // Drives one operation to its end on the calling thread. Nothing runs between calls, so pings
  // and close frames from the server wait until the next one.
  template <typename T>
  T run(net::awaitable<T> op) {
    auto result = net::co_spawn(ioc, std::move(op), net::use_future);
    // The io_context stops when it runs out of work, as it does after each finished operation, and
    // would return at once without this restart.
    ioc.restart();
    ioc.run_for(std::chrono::seconds(10));
    if (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      ADD_FAILURE() << "client operation timed out";
      // Closing the socket makes the pending operation complete with an error. The second run lets
      // the coroutine finish, so the get() below returns that error instead of blocking.
      beast::get_lowest_layer(*ws).close();
      ioc.restart();
      ioc.run();
    }
    return result.get();
  }

  error_code dial(std::uint16_t port, std::string host = "127.0.0.1", std::string target = "/v1/client",
                  std::uint16_t proxyPort = 0) {
    // The qualified name is needed because the member `dial` hides the free function.
    return run(testsupport::dial(&*ws, port, std::move(host), std::move(target), proxyPort));
  }
  ReadResult read() { return run(readOne(&*ws)); }
  error_code write(bool text, std::string data) { return run(writeOne(&*ws, text, std::move(data))); }
  error_code close(std::uint16_t code) { return run(closeWith(&*ws, code)); }
};

// Encodes a frame on the client's side. `Payload` only views the caller's bytes, which is enough
// because encoding copies them out before the function returns.
std::string dataFrame(std::uint8_t kind, std::uint64_t relayID, std::uint64_t streamID, std::string_view payload) {
  protocol::DataFrame f;
  f.Kind = kind;
  f.RelayID = relayID;
  f.StreamID = streamID;
  f.Payload = std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
  auto bytes = protocol::EncodeDataFrame(f);
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

// Control frames travel as text messages and data frames as binary ones; each direction is checked
// with both.
TEST(FakeRelayServer, ExchangesControlAndDataFramesBothWays) {
  FakeRelayServer server;
  EXPECT_EQ(server.url(), "ws://127.0.0.1:" + std::to_string(server.port()) + "/v1/client");
  Client<PlainStream> client;
  ASSERT_FALSE(client.dial(server.port())) << "dial";
  auto conn = server.accept();
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->requestTarget(), "/v1/client");
  auto headers = conn->requestHeaders();
  EXPECT_EQ(headers["host"], "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(headers["upgrade"], "websocket");
  EXPECT_EQ(conn->tlsServerName(), "");

  ASSERT_FALSE(client.write(true, *protocol::EncodeControl("auth", "auth-1", protocol::AuthPayload{"tok"})));
  auto auth = conn->expectControl("auth");
  ASSERT_TRUE(auth) << auth.error().text();
  EXPECT_EQ(auth->RequestID, "auth-1");
  EXPECT_EQ(protocol::DecodePayload<protocol::AuthPayload>(auth->Payload)->Token, "tok");

  protocol::AuthOKPayload ok;
  ok.AccountID = "acc";
  conn->sendControl("auth_ok", "auth-1", ok);
  // The explicit length 3 keeps the embedded zero byte; built from the bare literal, the string
  // would end after "a".
  conn->sendData(protocol::DataKindTCP, 7, 9, std::string("a\0b", 3));
  // Sends are only queued, so lastSendError says something about these two only after the flush.
  ASSERT_TRUE(conn->flush());
  EXPECT_EQ(conn->lastSendError(), "");

  auto first = client.read();
  ASSERT_FALSE(first.ec) << first.ec.message();
  ASSERT_TRUE(first.text);
  auto frame = protocol::DecodeControl(first.data);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->Type, "auth_ok");
  EXPECT_EQ(protocol::DecodePayload<protocol::AuthOKPayload>(frame->Payload)->AccountID, "acc");
  auto second = client.read();
  ASSERT_FALSE(second.ec) << second.ec.message();
  EXPECT_FALSE(second.text);
  // Compares the encoded bytes, so the header fields are checked along with the payload.
  EXPECT_EQ(second.data, dataFrame(protocol::DataKindTCP, 7, 9, std::string("a\0b", 3)));

  ASSERT_FALSE(client.write(false, dataFrame(protocol::DataKindUDP, 3, 4, "datagram")));
  auto data = conn->expectData();
  ASSERT_TRUE(data) << data.error().text();
  EXPECT_EQ(data->Version, protocol::DataFrameVersion);
  EXPECT_EQ(data->Kind, protocol::DataKindUDP);
  EXPECT_EQ(data->RelayID, 3u);
  EXPECT_EQ(data->StreamID, 4u);
  EXPECT_EQ(data->Payload, "datagram");
}

// A failed expectation still takes its message from the queue, which is why each step below meets
// the message just written and not the one before.
TEST(FakeRelayServer, ExpectationsSayWhatCameInstead) {
  FakeRelayServer server;
  Client<PlainStream> client;
  ASSERT_FALSE(client.dial(server.port()));
  auto conn = server.accept();
  ASSERT_NE(conn, nullptr);

  ASSERT_FALSE(client.write(false, "xyz"));
  auto binary = conn->expectControl("auth");
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error().text(), "got a binary message of 3 bytes, want control frame \"auth\"");

  ASSERT_FALSE(client.write(true, R"({"type":"heartbeat"})"));
  auto other = conn->expectControl("auth");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), R"(got control frame {"type":"heartbeat"}, want control frame "auth")");

  ASSERT_FALSE(client.write(true, "hello"));
  auto text = conn->expectData();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().text(), "got text message hello, want a data frame");

  // Once the client is gone, waits end at once with that reason.
  beast::get_lowest_layer(*client.ws).close();
  // Nothing is left in the queue, so the end of the connection is what gets reported.
  auto gone = conn->expectControl("auth");
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().text().find("connection ended"), std::string::npos) << gone.error().text();
}

// The first two hosts are among the default names and addresses of TestCA; the third is not, so
// the client itself must break off the handshake.
TEST(FakeRelayServer, TLSVerifiesAgainstTheTestCA) {
  TestCA ca;
  // The server is given a pointer, so `ca` is declared first and outlives it.
  FakeRelayServer server({.tls = &ca});
  EXPECT_EQ(server.url("localhost"), "wss://localhost:" + std::to_string(server.port()) + "/v1/client");

  struct Case {
    std::string host;
    bool ok;
  };
  for (const Case& c : {Case{"localhost", true}, Case{"127.0.0.1", true}, Case{"wrong.example", false}}) {
    SCOPED_TRACE(c.host);
    Client<TLSStream> client(ca);
    error_code ec = client.dial(server.port(), c.host);
    if (!c.ok) {
      EXPECT_TRUE(ec) << "host-name verification must fail";
      // There is no upgraded connection to accept here; accept() would wait out its time-out.
      continue;
    }
    ASSERT_FALSE(ec) << ec.message();
    auto conn = server.accept();
    ASSERT_NE(conn, nullptr);
    // SNI carries host names and not IP addresses, so it is checked for this case only.
    if (c.host == "localhost") {
      EXPECT_EQ(conn->tlsServerName(), "localhost");
    }
    conn->sendText("over tls");
    auto r = client.read();
    ASSERT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(r.data, "over tls");
  }
  // Every dial reached the server; the refused one never upgraded.
  EXPECT_EQ(server.tcpAccepted(), 3);
}

// Covers two standard codes and one from the range 4000 to 4999, which is left to applications.
TEST(FakeRelayServer, ServerCloseCodesReachTheClient) {
  for (std::uint16_t code : {1000, 1001, 4000}) {
    SCOPED_TRACE(code);
    FakeRelayServer server;
    Client<PlainStream> client;
    ASSERT_FALSE(client.dial(server.port()));
    auto conn = server.accept();
    ASSERT_NE(conn, nullptr);
    conn->sendText("last");
    // The close is queued behind the text, so the client must get "last" before it sees the close.
    conn->close(code, "bye");
    auto last = client.read();
    ASSERT_FALSE(last.ec);
    EXPECT_EQ(last.data, "last");
    // This read is also what sends the client's half of the closing handshake, which waitEnded
    // depends on below.
    auto closed = client.read();
    EXPECT_EQ(closed.ec, websocket::error::closed) << closed.ec.message();
    EXPECT_EQ(closed.closeCode, code);
    // Beast echoed the close frame; the server's reader saw it.
    auto ended = conn->waitEnded();
    EXPECT_TRUE(ended.ended);
    EXPECT_TRUE(ended.closeFrameReceived);
    EXPECT_EQ(ended.closeCode, code);
  }
}

TEST(FakeRelayServer, DropEndsWithoutCloseFrame) {
  FakeRelayServer server;
  Client<PlainStream> client;
  ASSERT_FALSE(client.dial(server.port()));
  auto conn = server.accept();
  ASSERT_NE(conn, nullptr);
  conn->sendText("before");
  conn->drop();
  conn->sendText("after");  // not sent: the connection is gone
  // True although the last send failed: flush waits for sends to be carried out, not to succeed.
  ASSERT_TRUE(conn->flush());
  EXPECT_NE(conn->lastSendError(), "");
  auto before = client.read();
  ASSERT_FALSE(before.ec);
  EXPECT_EQ(before.data, "before");
  auto dropped = client.read();
  EXPECT_TRUE(dropped.ec);
  // Beast reports error::closed only after a proper closing handshake, so another error shows that
  // the TCP connection simply ended.
  EXPECT_NE(dropped.ec, websocket::error::closed) << "no close frame may be sent";
  EXPECT_FALSE(conn->waitEnded().closeFrameReceived);
}

TEST(FakeRelayServer, SeesHowTheClientEnded) {
  struct Case {
    const char* name;
    bool closeFrame;
  };
  for (const Case& c : {Case{"abrupt", false}, Case{"close frame", true}}) {
    SCOPED_TRACE(c.name);
    FakeRelayServer server;
    Client<PlainStream> client;
    ASSERT_FALSE(client.dial(server.port()));
    auto conn = server.accept();
    ASSERT_NE(conn, nullptr);
    if (c.closeFrame) {
      // Completes the closing handshake, which works because the server is reading in the
      // background.
      EXPECT_FALSE(client.close(1000));
    } else {
      // Closes the TCP socket under the WebSocket layer, so no close frame is sent and the code
      // stays 0.
      beast::get_lowest_layer(*client.ws).close();
    }
    auto ended = conn->waitEnded();
    EXPECT_TRUE(ended.ended);
    EXPECT_EQ(ended.closeFrameReceived, c.closeFrame);
    EXPECT_EQ(ended.closeCode, c.closeFrame ? 1000 : 0);
    // The connection has ended with an empty queue, so a zero time-out is enough.
    EXPECT_FALSE(conn->next(std::chrono::milliseconds(0)).has_value());
  }
}

TEST(FakeRelayServer, PingIsAnsweredWithItsData) {
  FakeRelayServer server;
  Client<PlainStream> client;
  ASSERT_FALSE(client.dial(server.port()));
  auto conn = server.accept();
  ASSERT_NE(conn, nullptr);
  conn->ping("beat-1");
  conn->sendText("after ping");
  // Beast answers the ping while this read is pending.
  auto r = client.read();
  ASSERT_FALSE(r.ec);
  EXPECT_EQ(r.data, "after ping");
  // A time-out would give nullopt, which does not equal the string, so a missing pong fails here
  // too.
  EXPECT_EQ(conn->waitPong(), "beat-1");
}

TEST(FakeRelayServer, RawBytesBypassTheWebSocketLayer) {
  FakeRelayServer server;
  Client<PlainStream> client;
  ASSERT_FALSE(client.dial(server.port()));
  auto conn = server.accept();
  ASSERT_NE(conn, nullptr);
  // The length is passed because the second byte is zero. That byte means unmasked with a payload
  // length of 0.
  conn->sendRawBytes(std::string("\x83\x00", 2));  // FIN + reserved opcode 3, empty
  auto r = client.read();
  EXPECT_EQ(r.ec, websocket::error::bad_opcode) << r.ec.message();
}

// The client sees the 404 as a declined upgrade. The server counts the attempt both as a TCP
// connection and as a failed handshake.
TEST(FakeRelayServer, RefusesOtherPaths) {
  FakeRelayServer server;
  Client<PlainStream> client;
  EXPECT_EQ(client.dial(server.port(), "127.0.0.1", "/elsewhere"), websocket::error::upgrade_declined);
  EXPECT_EQ(server.tcpAccepted(), 1);
  EXPECT_EQ(server.handshakeFailures(), 1);
}

TEST(FakeRelayServer, StopReadingBacksUpTheClientUntilResumed) {
  // A small receive buffer leaves less room for the client's data once reading stops.
  FakeRelayServer server({.receiveBufferBytes = 4096});
  Client<PlainStream> client;
  ASSERT_FALSE(client.dial(server.port()));
  auto conn = server.accept();
  ASSERT_NE(conn, nullptr);
  conn->stopReading();

  // Far more than the socket buffers on both sides can hold.
  constexpr int kMessages = 16;
  // 1 << 20 is 1,048,576 bytes, so the 16 messages add up to a little over 16 MiB.
  const std::string chunk(1 << 20, 'x');
  std::promise<error_code> written;
  auto done = written.get_future();
  // The writes block, so they need their own thread. From here until the join only that thread
  // uses `client`, whose io_context is run by each call.
  std::thread writer([&] {
    error_code ec;
    // The index in front of each chunk lets the reader check the order; the loop stops at the
    // first error.
    for (int i = 0; i < kMessages && !ec; ++i) ec = client.write(false, std::to_string(i) + chunk);
    written.set_value(ec);
  });
  // A reader that kept going would let every write finish.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);

  conn->resumeReading();
  for (int i = 0; i < kMessages; ++i) {
    auto m = conn->next();
    ASSERT_TRUE(m) << "message " << i;
    // For message 10 that is 2 + 1,048,576 = 1,048,578 bytes, which shows that nothing was cut off
    // while the client was held up.
    EXPECT_EQ(m->data.size(), std::to_string(i).size() + chunk.size());
    EXPECT_EQ(m->data.substr(0, std::to_string(i).size()), std::to_string(i));
  }
  writer.join();
  // A clear error code means that the held-up writes went through in the end.
  EXPECT_FALSE(done.get());
}

TEST(FakeConnectProxy, TunnelsToTheRequestedPortAndRecordsTheTarget) {
  FakeRelayServer server;
  FakeConnectProxy proxy;
  EXPECT_EQ(proxy.url(), "http://127.0.0.1:" + std::to_string(proxy.port()));
  Client<PlainStream> client;
  ASSERT_FALSE(client.dial(server.port(), "relay.test", "/v1/client", proxy.port()));
  auto conn = server.accept();
  ASSERT_NE(conn, nullptr);
  std::string authority = "relay.test:" + std::to_string(server.port());
  // The upgrade request names the requested host and not the proxy, the same authority that the
  // CONNECT carried.
  EXPECT_EQ(conn->requestHeaders()["host"], authority);
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{authority});
  ASSERT_FALSE(client.write(true, "through the tunnel"));
  auto m = conn->next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "through the tunnel");
}

// `conn` is declared outside the block, so it is still held when the client and then the server
// are destroyed at its end.
TEST(FakeRelayServer, ConnectionOutlivingItsServerIsInert) {
  std::unique_ptr<FakeRelayConnection> conn;
  {
    FakeRelayServer server;
    Client<PlainStream> client;
    ASSERT_FALSE(client.dial(server.port()));
    conn = server.accept();
    ASSERT_NE(conn, nullptr);
  }
  conn->sendText("nobody hears this");
  // The send has already counted as failed, so even a zero time-out finds nothing outstanding.
  EXPECT_TRUE(conn->flush(std::chrono::milliseconds(0)));
  EXPECT_EQ(conn->lastSendError(), "server stopped");
  EXPECT_FALSE(conn->next(std::chrono::milliseconds(0)).has_value());
}

}  // namespace
}  // namespace quorvel::testsupport

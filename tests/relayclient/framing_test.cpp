// WebSocket framing of the client: the pure frame functions, frames from a
// server that fragments, interleaves control frames, dribbles bytes or breaks
// the protocol, and the checks of the opening handshake's answer.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <future>
#include <thread>

#include "harness.h"
#include "protocol/control.h"
#include "protocol/data.h"
#include "relayclient/session.h"
#include "relayclient/ws_frame.h"

namespace quorvel::relayclient {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;
using boost::system::error_code;
using testing::ServedSession;
using testing::serverFrame;
using testsupport::FakeRelayServer;

// Borrows the string's bytes, so the string must outlive the span. The size comes from the string
// and not from a terminator, which keeps the zero bytes inside some test frames.
std::span<const std::uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The header of an unmasked server frame announcing `length` payload bytes.
std::string serverHeader(bool fin, int opcode, std::uint64_t length) {
  // The 127 selects the eight-byte length form whatever the value is. The parser refuses that form
  // for lengths below 65536, so this helper suits only large announcements.
  std::string h{static_cast<char>((fin ? 0x80 : 0) | opcode), static_cast<char>(127)};
  for (int i = 7; i >= 0; --i) h += static_cast<char>((length >> (8 * i)) & 0xFF);
  return h;
}

// ---- pure functions ------------------------------------------------------------

TEST(WsFrameTest, HeaderLengthsRoundTripAndNeedTheirBytes) {
  // The lengths sit on both sides of each change of form: 125 is the last to fit the second byte,
  // 65535 the last to fit two extra bytes, and 5000000000 needs more than 32 bits.
  for (std::uint64_t length : {0ull, 1ull, 125ull, 126ull, 65535ull, 65536ull, 5000000000ull}) {
    // Our client headers, with the mask bit cleared, read back as a server's.
    std::uint8_t out[ws::MaxClientHeaderBytes];
    // The size is 2, 4 or 10 bytes plus 4 for the mask key, so length 126 gives 8 and length 65536
    // gives 14. The key ends the header with its high byte first, hence 0xA1 at n - 4 and 0xD4 at
    // n - 1.
    const auto n = ws::writeClientFrameHeader(out, true, ws::OpBinary, length, 0xA1B2C3D4);
    EXPECT_EQ(n, (length < 126 ? 2u : length <= 0xFFFF ? 4u : 10u) + 4u) << length;
    EXPECT_EQ(out[1] & 0x80, 0x80) << "client frames are masked";
    EXPECT_EQ(out[n - 4], 0xA1);
    EXPECT_EQ(out[n - 1], 0xD4);
    out[1] &= 0x7F;
    const std::size_t unmasked = n - 4;
    // A header cut short is not an error: the parser returns neither a header nor an error text,
    // which tells the caller to read more bytes and try again. Treating the two alike would end
    // sessions whenever a read stopped inside a header.
    for (std::size_t cut = 0; cut < unmasked; ++cut) {
      auto partial = ws::parseServerFrameHeader({out, cut});
      EXPECT_FALSE(partial.header) << length << " cut at " << cut;
      EXPECT_EQ(partial.error, "") << length << " cut at " << cut;
    }
    auto whole = ws::parseServerFrameHeader({out, unmasked});
    ASSERT_TRUE(whole.header) << length << ": " << whole.error;
    EXPECT_TRUE(whole.header->fin);
    EXPECT_EQ(whole.header->opcode, ws::OpBinary);
    EXPECT_EQ(whole.header->length, length);
    EXPECT_EQ(whole.header->headerBytes, unmasked);
  }
}

TEST(WsFrameTest, ServerFramesTheProtocolForbids) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // The hand-written rows start with 0x82, a final binary frame. 0x7e announces a two-byte length,
  // here 5, which fits the second byte itself; 0x7f announces eight bytes, here holding 65535,
  // which fits two. Their sizes are passed to std::string because a plain literal would end at the
  // first zero byte.
  const std::vector<Case> cases = {
      {"reserved bit", serverFrame(true, 2, "x", 0x40), "reserved bits set in a frame"},
      {"reserved opcode", serverFrame(true, 3, ""), "frame with the reserved opcode 3"},
      {"reserved control opcode", serverFrame(true, 0xB, ""), "frame with the reserved opcode 11"},
      {"masked", serverFrame(true, 2, "x", 0, true), "masked frame from the server"},
      {"fragmented ping", serverFrame(false, 9, "p"), "fragmented or oversized control frame"},
      {"long ping", serverFrame(true, 9, std::string(126, 'p')), "fragmented or oversized control frame"},
      {"16-bit length below 126", std::string("\x82\x7e\x00\x05", 4), "frame length not in its shortest form"},
      {"64-bit length below 65536", std::string("\x82\x7f\0\0\0\0\0\0\xff\xff", 10),
       "frame length not in its shortest form"},
      {"64-bit length with the top bit", std::string("\x82\x7f\x80\0\0\0\0\0\0\0", 10),
       "frame length with the top bit set"},
  };
  for (const auto& c : cases) {
    auto parsed = ws::parseServerFrameHeader(bytesOf(c.bytes));
    EXPECT_FALSE(parsed.header) << c.name;
    EXPECT_EQ(parsed.error, c.error) << c.name;
  }
}

// Sequences of data frames (fin, opcode, length): the index of the frame
// that is refused and why, or none when every frame is taken.
TEST(WsFrameTest, DataFrameSequencesAndTheMessageSizeCap) {
  constexpr std::uint64_t Max = ws::MaxMessageBytes;
  struct Frame {
    bool fin;
    int opcode;
    std::uint64_t length;
  };
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    std::size_t refusedAt;  // frames.size() when none is refused
    std::string error;
  };
  const std::string tooBig = "message larger than 16 MiB";
  // Worked sums: Max - 10 and 10 reach the cap exactly, so an empty last piece is taken and one
  // more byte is refused at index 2. In the wrap-around row, 10 plus the huge length is 4 in
  // 64-bit arithmetic, so a check that simply added the two would let it through.
  const std::vector<Case> cases = {
      {"whole message at the cap", {{true, ws::OpText, Max}}, 1, ""},
      {"whole message one byte over", {{true, ws::OpBinary, Max + 1}}, 0, tooBig},
      {"largest length a header can carry", {{true, ws::OpBinary, (1ull << 63) - 1}}, 0, tooBig},
      {"fragments up to the cap",
       {{false, ws::OpBinary, Max - 10}, {false, ws::OpContinuation, 10}, {true, ws::OpContinuation, 0}},
       3,
       ""},
      {"fragments one byte over",
       {{false, ws::OpText, Max - 10}, {false, ws::OpContinuation, 10}, {true, ws::OpContinuation, 1}},
       2,
       tooBig},
      {"a huge continuation does not wrap around",
       {{false, ws::OpText, 10}, {true, ws::OpContinuation, ~std::uint64_t{0} - 5}},
       1,
       tooBig},
      {"each message counts from zero",
       {{false, ws::OpText, Max}, {true, ws::OpContinuation, 0}, {true, ws::OpBinary, Max}},
       3,
       ""},
      {"continuation first", {{true, ws::OpContinuation, 1}}, 0, "continuation frame without a message"},
      {"continuation after a whole message",
       {{true, ws::OpText, 1}, {true, ws::OpContinuation, 1}},
       1,
       "continuation frame without a message"},
      {"new message inside a fragmented one",
       {{false, ws::OpText, 1}, {true, ws::OpBinary, 1}},
       1,
       "new message inside a fragmented one"},
  };
  for (const auto& c : cases) {
    ws::MessageAssembly m;
    std::size_t i = 0;
    std::string error;
    // A frame is added to the assembly only once the check has taken it, because the check judges
    // the next frame by what was added before: whether a message is open and how many bytes it
    // holds. When nothing is refused, i ends at frames.size().
    for (; i < c.frames.size(); ++i) {
      const ws::FrameHeader h{.fin = c.frames[i].fin, .opcode = c.frames[i].opcode, .length = c.frames[i].length};
      error = ws::checkDataFrame(m, h);
      if (!error.empty()) break;
      ws::addDataFrame(m, h);
    }
    EXPECT_EQ(i, c.refusedAt) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
}

TEST(WsFrameTest, MaskCopyMatchesTheByteRuleAtEveryOffset) {
  std::vector<std::uint8_t> src(67);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 37 + 11);
  const std::uint32_t key = 0x11223344;
  const std::uint8_t keyBytes[4] = {0x11, 0x22, 0x33, 0x44};
  // The offset is the position within the payload, so a payload masked in pieces stays in step
  // with the key. With offset 3 the first byte is combined with 0x44 and the next with 0x11. The
  // sizes around 8 and 64 would expose mistakes at the edges of code that works on several bytes
  // at once.
  for (std::uint64_t offset = 0; offset < 8; ++offset) {
    for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 64u, 67u}) {
      std::vector<std::uint8_t> out(n);
      ws::maskCopy(out.data(), src.data(), n, key, offset);
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(out[i], src[i] ^ keyBytes[(offset + i) % 4]) << "offset " << offset << " n " << n << " i " << i;
      }
      // In place gives the same, and masking twice restores the bytes.
      std::vector<std::uint8_t> inPlace(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(n));
      // Source and destination may be the same buffer. The second call restores the bytes only
      // because it uses the same key and offset as the first.
      ws::maskCopy(inPlace.data(), inPlace.data(), n, key, offset);
      EXPECT_EQ(inPlace, out);
      ws::maskCopy(inPlace.data(), inPlace.data(), n, key, offset);
      EXPECT_TRUE(std::equal(inPlace.begin(), inPlace.end(), src.begin()));
    }
  }
}

// This pair is the sample from RFC 6455, a value from outside the program. The handshake tests
// below build their answers with acceptKey itself, so a mistake shared by client and test server
// would go unnoticed there.
TEST(WsFrameTest, AcceptKeyOfTheStandardsExample) {
  EXPECT_EQ(ws::acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WsFrameTest, UTF8Validation) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain ascii", true},
      {"公開番号", true},
      {"\xF0\x9F\x8E\xAE", true},   // U+1F3AE
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC0\xAF", false},          // overlong '/'
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE5\x85", false},          // cut short
      {"a\x80", false},             // lone continuation
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ws::validUTF8(bytesOf(c.bytes)), c.valid) << c.bytes;
}

// ---- frames from a served session ---------------------------------------------------

class FramingTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so no connection carries over from one test to
  // another; within a test, several sessions may use the same server.
  FakeRelayServer server;
};

TEST_F(FramingTest, FragmentedMessageWithAPingBetweenPiecesDribbledByteByByte) {
  ServedSession s(server);
  ASSERT_TRUE(s.start()) << s.failure;
  auto heartbeat = protocol::EncodeControl("heartbeat", "");
  ASSERT_TRUE(heartbeat);
  const std::string& text = *heartbeat;
  const std::string bytes = serverFrame(false, ws::OpText, text.substr(0, 3)) + serverFrame(true, ws::OpPing, "mid") +
                            serverFrame(false, ws::OpContinuation, text.substr(3, 4)) +
                            serverFrame(true, ws::OpContinuation, text.substr(7));
  for (char c : bytes) s.conn->sendRawBytes(std::string(1, c));
  EXPECT_EQ(s.conn->waitPong(), "mid");
  EXPECT_TRUE(s.events.waitFor([](const auto& evs) {
    for (const auto& e : evs) {
      if (e == TCPRelayEvent{.Type = RelayEventType::Control, .Reason = "heartbeat"}) return true;
    }
    return false;
  }));
  // Whole messages in one burst, several per read, still each handled.
  std::string burst;
  for (int i = 0; i < 50; ++i) burst += serverFrame(true, ws::OpText, text);
  s.conn->sendRawBytes(burst);
  EXPECT_TRUE(s.events.waitFor([](const auto& evs) {
    int n = 0;
    for (const auto& e : evs) n += e == TCPRelayEvent{.Type = RelayEventType::Control, .Reason = "heartbeat"};
    return n == 51;
  }));
  EXPECT_FALSE(s.result(50ms)) << "the session goes on";
}

TEST_F(FramingTest, AMessageLargerThanTheReadBufferArrivesWhole) {
  testing::LocalTCPServer echo(testing::LocalTCPServer::Mode::Echo);
  ServedSession::Options opts;
  opts.localPort = echo.port();
  ServedSession s(server, opts);
  ASSERT_TRUE(s.start()) << s.failure;
  s.conn->sendControl("tcp_open", "", protocol::TCPOpenPayload{7, 1, "203.0.113.9", 40000, 0});
  ASSERT_TRUE(s.events.waitForType(RelayEventType::TCPOpen));
  std::string big(3 * 1024 * 1024 + 5, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + i / 7);
  s.conn->sendData(protocol::DataKindTCP, 7, 1, big);
  std::string back;
  while (back.size() < big.size()) {
    auto frame = s.conn->expectData(30s);
    ASSERT_TRUE(frame) << frame.error().text() << " after " << back.size();
    back += frame->Payload;
  }
  EXPECT_TRUE(back == big) << "the echo differs";
  // Small messages after it are read as before.
  s.conn->sendData(protocol::DataKindTCP, 7, 1, "after");
  auto after = s.conn->expectData();
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->Payload, "after");
}

TEST_F(FramingTest, ProtocolViolationsEndTheSession) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"masked frame", serverFrame(true, ws::OpBinary, "x", 0, true), "websocket: masked frame from the server"},
      {"continuation first", serverFrame(true, ws::OpContinuation, "x"),
       "websocket: continuation frame without a message"},
      {"new message inside a fragmented one", serverFrame(false, ws::OpText, "{") + serverFrame(true, ws::OpText, "{}"),
       "websocket: new message inside a fragmented one"},
      {"text that is not UTF-8", serverFrame(true, ws::OpText, "\xC0\xAF"),
       "websocket: text message that is not UTF-8"},
      {"close with one byte", serverFrame(true, ws::OpClose, "x"), "websocket: close frame with a one-byte payload"},
      // Refused from the headers alone: the bytes announced never come.
      {"message over 16 MiB", serverHeader(true, ws::OpBinary, ws::MaxMessageBytes + 1),
       "websocket: message larger than 16 MiB"},
      {"fragments adding up to over 16 MiB",
       serverFrame(false, ws::OpText, std::string(1000, ' ')) + serverFrame(true, ws::OpPing, "") +
           serverHeader(true, ws::OpContinuation, ws::MaxMessageBytes - 999),
       "websocket: message larger than 16 MiB"},
  };
  for (const auto& c : cases) {
    ServedSession s(server);
    ASSERT_TRUE(s.start()) << c.name << ": " << s.failure;
    s.conn->sendRawBytes(c.bytes);
    auto result = s.result();
    ASSERT_TRUE(result && !*result) << c.name;
    EXPECT_EQ(result->error().text(), "read relay message: " + c.error) << c.name;
  }
}

// ---- opening handshake ------------------------------------------------------------------

// A TCP server on loopback that reads one upgrade request and answers it
// with whatever the test makes of the request's key.
class RawUpgradeServer {
 public:
  explicit RawUpgradeServer(std::function<std::string(const std::string& key)> answer) {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen(4);
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, answer = std::move(answer)] {
      tcp::socket c(ioc_);
      error_code ec;
      acceptor_.accept(c, ec);
      if (ec) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        const auto n = c.read_some(asio::buffer(buf), ec);
        if (ec) break;
        req.append(buf, n);
      }
      std::string key;
      const std::string field = "Sec-WebSocket-Key: ";
      if (auto at = req.find(field); at != std::string::npos) {
        key = req.substr(at + field.size(), req.find("\r\n", at) - at - field.size());
      }
      const std::string out = answer(key);
      asio::write(c, asio::buffer(out), ec);
      // Kept open until the client is done with it.
      while (!ec) c.read_some(asio::buffer(buf), ec);
    });
  }
  ~RawUpgradeServer() {
    // A server that no client reached is woken by one that goes at once.
    error_code ignored;
    tcp::socket wake(ioc_);
    wake.connect({asio::ip::address_v4::loopback(), port_}, ignored);
    wake.close(ignored);
    thread_.join();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/v1/client"; }

 private:
  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Anything passed as extra must be whole header lines, each with its own line ending. The last one
// added here is the blank line that closes the header.
std::string upgradeAnswer(const std::string& accept, const std::string& extra = "") {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         accept + "\r\n" + extra + "\r\n";
}

TEST(FramingHandshakeTest, AnswersThatAreNoWebSocketUpgrade) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> answer;
    std::string error;
  };
  // Apart from the 403, each answer is correct but for one point, so the error can come only from
  // that point. The rows that test something other than the key compute the right accept value
  // from the client's request.
  const std::vector<Case> cases = {
      {"refused", [](const std::string&) { return std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"); },
       "websocket: the server declined the upgrade: 403 Forbidden"},
      {"wrong accept key", [](const std::string&) { return upgradeAnswer("AAAAAAAAAAAAAAAAAAAAAAAAAAA="); },
       "websocket: bad upgrade answer: Sec-WebSocket-Accept"},
      {"no upgrade header",
       [](const std::string& key) {
         return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                ws::acceptKey(key) + "\r\n\r\n";
       },
       "websocket: bad upgrade answer: Upgrade"},
      {"unasked extension",
       [](const std::string& key) {
         return upgradeAnswer(ws::acceptKey(key), "Sec-WebSocket-Extensions: permessage-deflate\r\n");
       },
       "websocket: bad upgrade answer: an extension or subprotocol nobody asked for"},
  };
  for (const auto& c : cases) {
    // A new server for each row, since one serves a single connection.
    RawUpgradeServer raw(c.answer);
    auto dialed = Session::DialAuthenticated(Context::background(), "relay-token", nullptr, 5s, raw.url());
    ASSERT_FALSE(dialed) << c.name;
    EXPECT_NE(dialed.error().text().find(c.error), std::string::npos) << c.name << ": " << dialed.error().text();
  }
}

TEST(FramingHandshakeTest, BytesRightBehindTheUpgradeAnswerAreTheFirstFrame) {
  // The server answers the upgrade and, in the same write, "auth_ok" for
  // the "auth" it knows will come: the frame must not be lost.
  RawUpgradeServer raw([](const std::string& key) {
    // Built before the client's "auth" has been read. The id "auth-1" is the one the client gives
    // its request, so the early answer looks just like a regular one.
    protocol::AuthOKPayload ok;
    ok.AccountID = "acct";
    ok.ExpiresAt = 4102444800;
    auto text = protocol::EncodeControl("auth_ok", "auth-1", ok);
    return upgradeAnswer(ws::acceptKey(key)) + serverFrame(true, ws::OpText, text ? *text : "");
  });
  auto dialed = Session::DialAuthenticated(Context::background(), "relay-token", nullptr, 5s, raw.url());
  ASSERT_TRUE(dialed) << dialed.error().text();
  ASSERT_TRUE(dialed->response.AuthOK);
  EXPECT_EQ(dialed->response.AuthOK->AccountID, "acct");
  // Closing the session ends the server thread's read loop, which the destructor of raw waits for.
  dialed->session->Close();
}

}  // namespace
}  // namespace quorvel::relayclient

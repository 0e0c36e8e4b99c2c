// The reachability self-test against small fake publications on loopback.
#include <gtest/gtest.h>

#include <set>

#include "netcheck/netcheck.h"
#include "netcheck/peers.h"
#include "netcheck/reply.h"
#include "protocol/probe.h"

namespace quorvel::netcheck {
namespace {

using namespace std::chrono_literals;
using testing::PeerMode;

// Only an upper limit: a peer that answers or refuses ends the call much earlier.
constexpr auto kGenerous = 10s;
// Bounds the tests whose peer never answers: the outcome is the same at any length.
constexpr auto kShort = 300ms;

// 32 lowercase hex digits, the same form newProbeNonce gives, and different from the fixed nonce a
// WrongNonce peer sends back.
const std::string kNonce = "7f3a9c0de1b24f5a8c6d0e9f1a2b3c4d";

TEST(Reachability, PublicationThatAnswersIsReachable) {
  testing::TCPPeer tcp("127.0.0.1", PeerMode::Answer);
  const auto r = testReachability(Context::background(), "127.0.0.1", tcp.port(), true, false, kNonce, kGenerous);
  EXPECT_TRUE(r.tcp.tested);
  EXPECT_TRUE(r.tcp.ok) << r.tcp.detail;
  EXPECT_EQ(r.tcp.stage, PathStage::None);
  // UDP was not asked for, so it stays untested and must not count against reachable().
  EXPECT_FALSE(r.udp.tested);
  EXPECT_TRUE(r.reachable());
}

TEST(Reachability, UDPPublicationThatAnswersIsReachable) {
  // With AnswerLater the first datagram gets no reply, so success needs a resend. At 500 ms per
  // datagram (a third of 1500 ms) the second goes out with about 1000 ms left for its answer.
  for (PeerMode mode : {PeerMode::Answer, PeerMode::AnswerLater}) {  // a lost first datagram is retried
    testing::UDPPeer udp("127.0.0.1", mode);
    // A third of this per datagram: the answer to the second or third comes in time on any machine.
    const auto r = testReachability(Context::background(), "127.0.0.1", udp.port(), false, true, kNonce, 1500ms);
    EXPECT_TRUE(r.udp.ok) << r.udp.detail;
    EXPECT_TRUE(r.reachable());
  }
}

TEST(Reachability, BothProtocolsOverIPv6) {
  if (!testing::haveIPv6Loopback()) GTEST_SKIP() << "no ::1 on this machine";
  testing::TCPPeer tcp("::1", PeerMode::Answer);
  testing::UDPPeer udp("::1", PeerMode::Answer);
  // A publication has one port for both; here each peer has its own, so
  // each protocol is tested on its own port with the bracketed literal.
  EXPECT_TRUE(testReachability(Context::background(), "[::1]", tcp.port(), true, false, kNonce, kGenerous).tcp.ok);
  // The bare literal has to work as well as the bracketed one above.
  EXPECT_TRUE(testReachability(Context::background(), "::1", udp.port(), false, true, kNonce, kGenerous).udp.ok);
}

TEST(Reachability, RefusedPortFailsAtConnectWithTheSystemText) {
  const auto tcpPort = testing::closedTCPPort("127.0.0.1");
  const auto tcp = testReachability(Context::background(), "127.0.0.1", tcpPort, true, false, kNonce, kGenerous);
  EXPECT_FALSE(tcp.reachable());
  EXPECT_EQ(tcp.tcp.stage, PathStage::Connect);
  // Only checked for being there, because the system's wording differs between platforms and
  // languages.
  EXPECT_FALSE(tcp.tcp.detail.empty());

  const auto udpPort = testing::closedUDPPort("127.0.0.1");
  const auto udp = testReachability(Context::background(), "127.0.0.1", udpPort, false, true, kNonce, kGenerous);
  // A closed UDP port is reported under the same stage as a refused TCP connection. NoAnswer is
  // kept for a peer that stays silent.
  EXPECT_EQ(udp.udp.stage, PathStage::Connect);
}

TEST(Reachability, PeersThatDoNotAnswerOrAnswerWrong) {
  struct Case {
    PeerMode mode;
    PathStage stage;
    const char* detail;  // expected start of the detail, when one is expected
  };
  // CloseAtOnce ends in NoAnswer and not in Connect, because the connection itself was made.
  // WrongPeer needs bytes that did arrive but are not our answer, and the detail then shows what
  // came.
  for (const Case& c :
       {Case{PeerMode::Silent, PathStage::NoAnswer, nullptr}, Case{PeerMode::CloseAtOnce, PathStage::NoAnswer, nullptr},
        Case{PeerMode::WrongNonce, PathStage::WrongPeer, "QUORVEL-PROBE-OK 0123"},
        Case{PeerMode::Banner, PathStage::WrongPeer, "SSH-2.0-OpenSSH_9.2"}}) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    testing::TCPPeer tcp("127.0.0.1", c.mode);
    const auto r = testReachability(Context::background(), "127.0.0.1", tcp.port(), true, false, kNonce, kShort);
    EXPECT_FALSE(r.reachable());
    EXPECT_FALSE(r.tcp.ok);
    EXPECT_EQ(r.tcp.stage, c.stage);
    if (c.detail) {
      // rfind with position 0 can match only at the start, so this is a prefix test; it gives npos
      // when the detail begins otherwise.
      EXPECT_EQ(r.tcp.detail.rfind(c.detail, 0), 0u) << r.tcp.detail;
    }
  }
  // The same distinction for datagrams: an answer to another nonce is a wrong peer, not a missing
  // answer.
  for (const Case& c : {Case{PeerMode::Silent, PathStage::NoAnswer, nullptr},
                        Case{PeerMode::WrongNonce, PathStage::WrongPeer, "QUORVEL-PROBE-OK 0123"}}) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    testing::UDPPeer udp("127.0.0.1", c.mode);
    const auto r = testReachability(Context::background(), "127.0.0.1", udp.port(), false, true, kNonce, kShort);
    EXPECT_EQ(r.udp.stage, c.stage);
    if (c.detail) {
      EXPECT_EQ(r.udp.detail.rfind(c.detail, 0), 0u) << r.udp.detail;
    }
  }
}

TEST(Reachability, UnresolvableNameFailsAtResolveForEveryProtocol) {
  // The top-level domain .invalid is reserved and does not resolve, so the failure comes before a
  // connection is tried. One failed lookup has to show in the results of both protocols.
  const auto r = testReachability(Context::background(), "nothing-here.invalid", 25565, true, true, kNonce, kGenerous);
  EXPECT_FALSE(r.reachable());
  EXPECT_EQ(r.tcp.stage, PathStage::Resolve);
  EXPECT_EQ(r.udp.stage, PathStage::Resolve);
  EXPECT_FALSE(r.tcp.detail.empty());
}

TEST(Reachability, NothingTestedIsNotReachable) {
  // With no protocol tested there is no failure either; reachable() still has to be false, so it
  // needs at least one success.
  const auto r = testReachability(Context::background(), "127.0.0.1", 1, false, false, kNonce, kShort);
  EXPECT_FALSE(r.tcp.tested);
  EXPECT_FALSE(r.udp.tested);
  EXPECT_FALSE(r.reachable());
}

TEST(Reachability, CanceledContextEndsAtOnce) {
  testing::TCPPeer tcp("127.0.0.1", PeerMode::Silent);
  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  // The peer stays silent and the limit is an hour, so the test ends in time only if the canceled
  // context is noticed. The stage is left open on purpose: just the missing success is a rule
  // here.
  const auto r = testReachability(ctx, "127.0.0.1", tcp.port(), true, false, kNonce, std::chrono::hours(1));
  EXPECT_FALSE(r.tcp.ok);
}

TEST(ProbeReply, Verdicts) {
  struct Case {
    std::string bytes;
    ReplyVerdict stream;
  };
  const std::string ours = protocol::EncodeProbeAnswer(kNonce);
  // Incomplete means that more bytes could still make it our answer, as with its first 10 bytes.
  // Once the full line is there, later bytes in the stream do not matter. Input of kProbeMaxBytes
  // without a line end is Other, which puts a bound on how much a reader has to collect.
  for (const Case& c : {
           Case{"", ReplyVerdict::Incomplete},
           Case{ours.substr(0, 10), ReplyVerdict::Incomplete},
           Case{ours, ReplyVerdict::Ours},
           Case{ours + "trailing bytes", ReplyVerdict::Ours},
           Case{protocol::EncodeProbeAnswer("abc"), ReplyVerdict::Other},
           Case{protocol::EncodeProbe(kNonce), ReplyVerdict::Other},  // our own probe echoed back
           Case{"HTTP/1.1 400 Bad Request\r\n", ReplyVerdict::Other},
           Case{std::string(protocol::kProbeMaxBytes, 'x'), ReplyVerdict::Other},
       }) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(judgeStreamReply(c.bytes, kNonce), c.stream);
  }
  EXPECT_EQ(judgeDatagramReply(ours, kNonce), ReplyVerdict::Ours);
  // A datagram is judged as a whole, so a single extra byte spoils it, while the stream verdict
  // above accepts trailing bytes.
  EXPECT_EQ(judgeDatagramReply(ours + "x", kNonce), ReplyVerdict::Other);
  // The two bytes that are not printable ASCII become question marks and the excerpt stops at the
  // line end. The literal is split because the hex escape would otherwise swallow the following
  // "cd" as more digits.
  EXPECT_EQ(replyExcerpt("ab\x01\xff"
                         "cd\r\nmore"),
            "ab??cd");
  // Of 50 characters the first 40 are kept and the dots are added after them, so an excerpt can be
  // 43 long.
  EXPECT_EQ(replyExcerpt(std::string(50, 'y')), std::string(40, 'y') + "...");
}

TEST(ProbeNonce, FreshHexEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const auto nonce = newProbeNonce();
    EXPECT_EQ(nonce.size(), 32u);
    EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(protocol::ValidProbeNonce(nonce));
    seen.insert(nonce);
  }
  // A set drops duplicates, so a size of 8 means that no two nonces were equal. 32 hex digits hold
  // 128 bits, which makes a chance repeat of random values negligible.
  EXPECT_EQ(seen.size(), 8u);
}

}  // namespace
}  // namespace quorvel::netcheck

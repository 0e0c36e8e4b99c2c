// The local server check against real sockets on the loopback addresses.
#include <gtest/gtest.h>

#include <future>

#ifdef _WIN32
#include <windows.h>
#endif

#include "netcheck/netcheck.h"
#include "netcheck/peers.h"

namespace quorvel::netcheck {
namespace {

using namespace std::chrono_literals;
using testing::PeerMode;

// Long enough never to end a check that works; the checks that wait for a
// port-unreachable which never comes end at it.
constexpr auto kGenerous = 10s;
// For the UDP looks that must wait out the whole time (nothing complains).
constexpr auto kShort = 300ms;

// Wine never tells a waiting UDP receive of the port-unreachable (see
// tests/relayclient/udp_windows_test.cpp); Windows and Linux do.
bool portUnreachableUnseen() {
#ifdef _WIN32
  // GetProcAddress finds wine_get_version only under wine, because the ntdll of Windows has no
  // such export. ntdll is mapped into every Windows process, so the module handle needs no loading
  // and no release.
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
  return false;
#endif
}
// A macro rather than a function, because GTEST_SKIP returns from the function it stands in. It
// has to expand in the test body itself to end the test.
#define SKIP_WITHOUT_PORT_UNREACHABLE() \
  if (portUnreachableUnseen()) GTEST_SKIP() << "wine does not report a UDP port-unreachable to a waiting receive"

// The peer's future resolves only when the connection has ended, so sent.get() would block if the
// check kept its socket open after reporting Listening.
TEST(LocalCheck, ListeningTCPIsClosedWithoutAByte) {
  testing::TCPPeer server("127.0.0.1", PeerMode::Record);
  auto sent = server.firstConnection();
  const auto found = probeLocalServer(Context::background(), "127.0.0.1", server.port(), true, false, kGenerous);
  EXPECT_EQ(found.tcp, LocalTCP::Listening);
  EXPECT_EQ(found.udp, LocalUDP::NotChecked);
  EXPECT_EQ(sent.get(), "");  // the connection ended and carried nothing
}

// The name may resolve to both loopback addresses while the server holds only the IPv4 one. The
// outcome has to be Listening then, not OtherFamilyOnly.
TEST(LocalCheck, NameIsResolved) {
  testing::TCPPeer server("127.0.0.1", PeerMode::Silent);
  EXPECT_EQ(probeLocalServer(Context::background(), "localhost", server.port(), true, false, kGenerous).tcp,
            LocalTCP::Listening);
}

TEST(LocalCheck, RefusedTCP) {
  const auto port = testing::closedTCPPort("127.0.0.1");
  const auto found = probeLocalServer(Context::background(), "127.0.0.1", port, true, false, kGenerous);
  EXPECT_EQ(found.tcp, LocalTCP::Refused);
  EXPECT_EQ(found.otherAddress, "");
}

TEST(LocalCheck, TCPOnTheOtherLoopbackOnly) {
  if (!testing::haveIPv6Loopback()) GTEST_SKIP() << "no ::1 on this machine";
  struct Case {
    const char* serverOn;
    const char* slotHost;
    const char* other;
  };
  for (const Case& c : {Case{"::1", "127.0.0.1", "::1"}, Case{"127.0.0.1", "[::1]", "127.0.0.1"},
                        Case{"127.0.0.1", "::1", "127.0.0.1"}}) {
    SCOPED_TRACE(c.slotHost);
    testing::TCPPeer server(c.serverOn, PeerMode::Silent);
    const auto found = probeLocalServer(Context::background(), c.slotHost, server.port(), true, false, kGenerous);
    EXPECT_EQ(found.tcp, LocalTCP::OtherFamilyOnly);
    EXPECT_EQ(found.otherAddress, c.other);
  }
}

TEST(LocalCheck, UDPServerPresentDrawsNoComplaintAndGetsOneEmptyDatagram) {
  testing::UDPPeer server("127.0.0.1", PeerMode::Record);
  auto datagram = server.firstDatagram();
  // A UDP server gives no sign of its presence, so the look ends by running out of time. That is
  // why the short limit is used here.
  const auto found = probeLocalServer(Context::background(), "127.0.0.1", server.port(), false, true, kShort);
  EXPECT_EQ(found.udp, LocalUDP::NoComplaint);
  EXPECT_EQ(found.tcp, LocalTCP::NotChecked);
  // An empty datagram still resolves the future, so it is the return of get() that proves the
  // arrival; the empty string shows that it carried no bytes.
  EXPECT_EQ(datagram.get(), "");
}

TEST(LocalCheck, UDPPortUnreachable) {
  SKIP_WITHOUT_PORT_UNREACHABLE();
  const auto port = testing::closedUDPPort("127.0.0.1");
  // The port-unreachable ends the wait, so the long limit costs no time here.
  const auto found = probeLocalServer(Context::background(), "127.0.0.1", port, false, true, kGenerous);
  EXPECT_EQ(found.udp, LocalUDP::Unreachable);
}

TEST(LocalCheck, UDPOnTheOtherLoopbackOnly) {
  SKIP_WITHOUT_PORT_UNREACHABLE();
  if (!testing::haveIPv6Loopback()) GTEST_SKIP() << "no ::1 on this machine";
  testing::UDPPeer server("::1", PeerMode::Record);
  // The closed IPv4 port complains, while the server on ::1 stays quiet. That quiet can only be
  // told by waiting, hence the short limit.
  const auto found = probeLocalServer(Context::background(), "127.0.0.1", server.port(), false, true, kShort);
  EXPECT_EQ(found.udp, LocalUDP::OtherFamilyOnly);
  EXPECT_EQ(found.otherAddress, "::1");
}

TEST(LocalCheck, BothProtocolsOnePort) {
  SKIP_WITHOUT_PORT_UNREACHABLE();
  testing::TCPPeer server("127.0.0.1", PeerMode::Silent);
  // TCP and UDP ports are separate, and the peer's port was chosen for TCP alone. Another program
  // may hold the same number for UDP, and then no port-unreachable would come.
  if (!testing::udpPortFree("127.0.0.1", server.port())) GTEST_SKIP() << "the UDP port is taken";
  const auto found = probeLocalServer(Context::background(), "127.0.0.1", server.port(), true, true, kGenerous);
  EXPECT_EQ(found.tcp, LocalTCP::Listening);
  EXPECT_EQ(found.udp, LocalUDP::Unreachable);
}

TEST(LocalCheck, CancelEndsTheWaitForAPortUnreachable) {
  testing::UDPPeer server("127.0.0.1", PeerMode::Record);
  auto datagram = server.firstDatagram();
  auto [ctx, cancel] = Context::withCancel(Context::background());
  // The init capture gives the lambda its own copy of ctx, as a structured binding cannot be
  // captured by name before C++20. With a limit of one hour, only the cancel can end the call in
  // reasonable time.
  auto result = std::async(std::launch::async, [ctx = ctx, port = server.port()] {
    return probeLocalServer(ctx, "127.0.0.1", port, false, true, std::chrono::hours(1));
  });
  datagram.wait();  // the look is now waiting for a complaint that will not come
  cancel();
  // A wait cut short proves nothing about the port, so the result is NotChecked and not
  // NoComplaint.
  EXPECT_EQ(result.get().udp, LocalUDP::NotChecked);
}

TEST(LocalCheck, NothingAskedOrBadPortChecksNothing) {
  // Port 1 is in range, so it is the two false flags alone that keep the check from running.
  const auto none = probeLocalServer(Context::background(), "127.0.0.1", 1, false, false, kShort);
  EXPECT_EQ(none.tcp, LocalTCP::NotChecked);
  EXPECT_EQ(none.udp, LocalUDP::NotChecked);
  // The values lie just outside 1 to 65535, plus a negative one. The 64-bit type matters: in 16
  // bits, 65536 would turn into 0 and -1 into the valid port 65535.
  for (std::int64_t port : {0, 65536, -1}) {
    const auto bad = probeLocalServer(Context::background(), "127.0.0.1", port, true, true, kShort);
    EXPECT_EQ(bad.tcp, LocalTCP::NotChecked);
    EXPECT_EQ(bad.udp, LocalUDP::NotChecked);
  }
}

}  // namespace
}  // namespace quorvel::netcheck

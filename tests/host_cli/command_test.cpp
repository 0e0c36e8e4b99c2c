// The terminal commands: their arguments, their travel form, how a slot's
// changes meet its settings, and the status text.
#include "host_cli/command.h"

#include <gtest/gtest.h>

#include "app/app.h"
#include "app_persistence/temp_env.h"
#include "base/timefmt.h"
#include "protocol/address_range.h"

namespace quorvel::host_cli {
namespace {

using Words = std::vector<std::string>;

// Leaves the other fields at their defaults, so an expected request can be compared whole with a
// parsed one.
Request slotRequest(std::int64_t n, SlotChanges c) {
  Request r;
  r.op = Op::Slot;
  r.slot = n;
  r.changes = std::move(c);
  return r;
}

TEST(CommandTest, ParsesTheCommands) {
  Request login;
  login.op = Op::Login;
  login.email = "a@b.example";
  login.passwordFromStdin = true;
  Request bareLogin;
  bareLogin.op = Op::Login;
  // A default-built Request already is the status command, and the tests below use Request{} for
  // it.
  Request status;
  Request logout;
  logout.op = Op::Logout;
  Request show;
  show.op = Op::ShowWindow;
  // The values are given by position: name, local port, mode, port kind, port index, auto start.
  // Reordering the fields of SlotChanges would change what this means. The index counts letters
  // from zero, so fixed:b gives 1.
  SlotChanges all{"my server", 25565, app::ModeTCPOnly, app::PortKindFixed, 1, true};
  SlotChanges random;
  random.portKind = app::PortKindRandom;
  random.mode = app::ModeTCPUDP;
  // No index is set here, because plain "fixed" names no letter; mergeSlotChanges settles the
  // index later.
  SlotChanges fixedOff;
  fixedOff.portKind = app::PortKindFixed;
  // "off" is a value that was set, which differs from a flag that was not given. The comparison
  // below tells the two apart.
  fixedOff.autoStart = false;
  fixedOff.mode = app::ModeUDPOnly;

  // A value may follow its flag as the next word or after an equals sign, and flags may come in
  // either order. Slot 9 is the highest number accepted; slot 10 is refused in the next test.
  const std::vector<std::pair<Words, Request>> cases = {
      {{"login", "--email", "a@b.example", "--password-stdin"}, login},
      {{"login", "--password-stdin", "--email=a@b.example"}, login},
      {{"login"}, bareLogin},
      {{"status"}, status},
      {{"logout"}, logout},
      {{"slot", "2", "--name", "my server", "--local-port", "25565", "--protocol", "tcp", "--port", "fixed:b",
        "--auto-publish", "on"},
       slotRequest(2, all)},
      {{"slot", "9", "--port=random", "--protocol=both"}, slotRequest(9, random)},
      {{"slot", "1", "--port", "fixed", "--auto-publish", "off", "--protocol", "udp"}, slotRequest(1, fixedOff)},
  };
  for (const auto& [words, want] : cases) {
    auto got = parseCommand(words);
    ASSERT_TRUE(got) << words[0] << " " << (words.size() > 1 ? words[1] : "") << ": " << got.error().text();
    EXPECT_EQ(*got, want) << words[0];
  }
}

TEST(CommandTest, RefusesBadUsage) {
  // Numbers must fill the whole word, so 25565x is refused and not read as 25565. A port choice
  // takes exactly one letter, which rules out both "fixed:" and "fixed:AB". An empty "--email="
  // counts as a missing value.
  const std::vector<Words> cases = {
      {"frobnicate"},
      {"status", "--all"},
      {"logout", "now"},
      {"login", "--password", "hunter2"},  // never a password on the command line
      {"login", "--password=hunter2"},
      {"login", "--email"},
      {"login", "--email="},
      {"slot"},
      {"slot", "0", "--name", "x"},
      {"slot", "10", "--name", "x"},
      {"slot", "one", "--name", "x"},
      {"slot", "1"},  // nothing to change
      {"slot", "1", "--local-port", "70000"},
      {"slot", "1", "--local-port", "25565x"},
      {"slot", "1", "--protocol", "sctp"},
      {"slot", "1", "--port", "fixed:"},
      {"slot", "1", "--port", "fixed:AB"},
      {"slot", "1", "--auto-publish", "yes"},
      {"slot", "1", "--name"},
      {"slot", "1", "--colour", "red"},
  };
  for (const auto& words : cases) {
    auto got = parseCommand(words);
    EXPECT_FALSE(got) << ::testing::PrintToString(words);
    // EXPECT_FALSE does not stop the test, so error() is read only when there really is an error.
    if (!got) {
      EXPECT_NE(got.error().text().find("--help"), std::string::npos);
    }
  }
}

TEST(CommandTest, RequestsAndRepliesTravelAsOneLine) {
  Request login;
  login.op = Op::Login;
  login.email = "a@b.example";
  // The quote and the newline must be escaped in the travel form, or they would end the JSON
  // string or the line too early.
  login.password = "pa\"ss\nword";
  Request logout;
  logout.op = Op::Logout;
  Request show;
  show.op = Op::ShowWindow;
  SlotChanges some;
  some.name = "サーバー";
  // Zero must arrive as a port that was set, not as a port left out.
  some.localPort = 0;
  some.autoStart = true;
  for (const Request& r : {Request{}, login, logout, show, slotRequest(3, some),
                           slotRequest(1, SlotChanges{"n", 1, "tcp_only", "fixed", 2, false})}) {
    const std::string line = requestToJSON(r);
    // The newline ends a message on the control socket, so one inside the JSON would cut the
    // request in two.
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    auto back = requestFromJSON(line);
    ASSERT_TRUE(back) << back.error().text();
    Request want = r;
    want.passwordFromStdin = false;  // the terminal's business only
    EXPECT_EQ(*back, want) << line;
  }
  // The receiving side checks for itself: empty text, a value that is no object, a missing or
  // unknown op, a slot command without a slot number, and fields of the wrong type are refused.
  for (const char* bad : {"", "[]", "{}", R"({"op":"reboot"})", R"({"op":"slot","changes":{}})",
                          R"({"op":"slot","slot":1,"changes":{"localPort":"80"}})", R"({"op":"login","email":5})"}) {
    EXPECT_FALSE(requestFromJSON(bad)) << bad;
  }

  // Both texts contain newlines, which must come back unchanged after travelling as JSON.
  const Reply reply{ExitFailed, "line one\nline two\n", "公開中は設定を変更できません。\n"};
  auto back = replyFromJSON(replyToJSON(reply));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, reply);
  EXPECT_FALSE(replyFromJSON(R"({"out":"x"})"));
}

TEST(CommandTest, SlotChangesMeetTheSlotsSettings) {
  app::SlotState fixedB;
  fixedB.Name = "srv";
  fixedB.LocalPort = 25565;
  fixedB.Mode = app::ModeTCPUDP;
  fixedB.PortKind = app::PortKindFixed;
  fixedB.PortIndex = 1;
  fixedB.AutoStart = true;
  app::SlotState random = fixedB;
  random.PortKind = app::PortKindRandom;
  // A random port has no letter, and -1 stands for that.
  random.PortIndex = -1;

  SlotChanges none;
  SlotChanges toFixed;
  // Only the kind is set. What index results depends on the slot it meets, as the cases below
  // show.
  toFixed.portKind = app::PortKindFixed;
  SlotChanges toFixedC = toFixed;
  toFixedC.portIndex = 2;
  SlotChanges toRandom;
  toRandom.portKind = app::PortKindRandom;
  SlotChanges rename;
  // An empty name is a change that clears the name; a change left unset would keep "srv".
  rename.name = "";
  rename.localPort = 7777;
  rename.autoStart = false;

  struct Case {
    const char* what;
    app::SlotState slot;
    SlotChanges changes;
    app::SlotInput want;
  } cases[] = {
      {"nothing", fixedB, none, {"srv", 25565, app::ModeTCPUDP, true, app::PortKindFixed, 1}},
      {"fixed keeps its choice", fixedB, toFixed, {"srv", 25565, app::ModeTCPUDP, true, app::PortKindFixed, 1}},
      {"random to fixed takes the default",
       random,
       toFixed,
       {"srv", 25565, app::ModeTCPUDP, true, app::PortKindFixed, 0}},
      {"fixed C", random, toFixedC, {"srv", 25565, app::ModeTCPUDP, true, app::PortKindFixed, 2}},
      {"to random", fixedB, toRandom, {"srv", 25565, app::ModeTCPUDP, true, app::PortKindRandom, -1}},
      {"others", fixedB, rename, {"", 7777, app::ModeTCPUDP, false, app::PortKindFixed, 1}},
  };
  // The last argument is the index used when a random slot turns fixed without a letter, so random
  // with toFixed gives 0. A slot that is already fixed keeps its 1, toFixedC gives 2, and a change
  // to random gives -1 whatever the slot had.
  for (const Case& c : cases) EXPECT_EQ(mergeSlotChanges(c.slot, c.changes, 0), c.want) << c.what;
}

TEST(CommandTest, StatusShowsTheAccountAndEverySlot) {
  app::DesktopState st;
  st.Account.LoggedIn = true;
  st.Account.Email = "player@example.com";
  st.Account.DisplayName = "Player";
  st.PlanName = "Pro";
  app::SlotState a;
  // Quotes inside a name are escaped in the output, so the end of the name stays clear.
  a.Name = "game \"one\"";
  a.LocalPort = 25565;
  a.Mode = app::ModeTCPOnly;
  a.PortKind = app::PortKindFixed;
  // Printed as a letter counted from A, so 1 becomes B.
  a.PortIndex = 1;
  a.AutoStart = true;
  a.Published = true;
  a.PublicAddress = "relay.example:10001";
  a.CanCopy = true;
  app::SlotState b;
  b.Name = "two";
  b.Mode = app::ModeTCPUDP;
  b.PortKind = app::PortKindRandom;
  b.PortIndex = -1;
  b.Connecting = true;
  // A slot that is still connecting prints a dash for its address, not the text held here.
  b.PublicAddress = "relay.example:?????";
  st.Slots = {a, b};
  EXPECT_EQ(formatStatus(st),
            "signed in as player@example.com (Player), plan Pro\n"
            "slot 1: name \"game \\\"one\\\"\", local port 25565, protocol tcp, port fixed B, auto-publish on, "
            "state published, address relay.example:10001\n"
            "slot 2: name \"two\", local port not set, protocol both, port random, auto-publish off, "
            "state connecting, address -\n");
  st.Account = {};
  st.Slots = {b};
  // Only the first line is compared, up to the first newline; the slot lines follow it even when
  // signed out.
  EXPECT_EQ(formatStatus(st).substr(0, formatStatus(st).find('\n')),
            "not signed in: run `quorvel-port-relay login` first");
}

TEST(CommandTest, ParsesThePlayerFlags) {
  SlotChanges proxy;
  proxy.proxyProtocol = app::ProxyProtocolV2;
  SlotChanges lists;
  // Canonical forms: host bits cleared, IPv6 shortened, IPv4-mapped as IPv4.
  lists.block = {"203.0.113.0/24", "2001:db8::1", "192.0.2.1"};
  lists.unblock = {"198.51.100.7"};
  SlotChanges both = proxy;
  both.unblock = {"10.0.0.0/8"};
  Request check;
  // The op stays Status; --check only adds this flag to it.
  check.check = true;

  const std::vector<std::pair<Words, Request>> cases = {
      {{"slot", "1", "--proxy-protocol", "v2"}, slotRequest(1, proxy)},
      {{"slot", "3", "--block", "203.0.113.9/24", "--unblock=198.51.100.7", "--block=2001:0db8:0::1", "--block",
        "::ffff:192.0.2.1"},
       slotRequest(3, lists)},
      {{"slot", "2", "--unblock", "10.1.2.3/8", "--proxy-protocol=v2"}, slotRequest(2, both)},
      {{"status", "--check"}, check},
  };
  for (const auto& [words, want] : cases) {
    auto got = parseCommand(words);
    ASSERT_TRUE(got) << ::testing::PrintToString(words) << ": " << got.error().text();
    EXPECT_EQ(*got, want) << ::testing::PrintToString(words);
  }
  auto off = parseCommand({"slot", "1", "--proxy-protocol", "off"});
  ASSERT_TRUE(off);
  // "off" counts as a settings change although it switches something off, because the flag was
  // given.
  EXPECT_TRUE(off->changes.changesSettings());
  auto onlyBlock = parseCommand({"slot", "1", "--block", "192.0.2.1"});
  ASSERT_TRUE(onlyBlock);
  EXPECT_FALSE(onlyBlock->changes.changesSettings());  // allowed while published
}

TEST(CommandTest, RefusesBadPlayerFlags) {
  // The prefix may not exceed the address length: 33 is over the 32 bits of IPv4, and 129 is over
  // the 128 bits of IPv6. Brackets, surrounding blanks and host names are refused as well.
  const std::vector<Words> cases = {
      {"slot", "1", "--proxy-protocol", "v3"},
      {"slot", "1", "--proxy-protocol", "on"},
      {"slot", "1", "--proxy-protocol"},
      {"slot", "1", "--block"},
      {"slot", "1", "--block", "300.1.1.1"},
      {"slot", "1", "--block", "10.0.0.0/33"},
      {"slot", "1", "--block", "[::1]"},
      {"slot", "1", "--block", " 10.0.0.1"},
      {"slot", "1", "--unblock", "example.com"},
      {"slot", "1", "--block=2001:db8::/129"},
      {"status", "--check", "--now"},
      {"status", "-c"},
  };
  for (const auto& words : cases) {
    auto got = parseCommand(words);
    EXPECT_FALSE(got) << ::testing::PrintToString(words);
    if (!got) {
      EXPECT_NE(got.error().text().find("--help"), std::string::npos) << got.error().text();
    }
  }
  // The flag and the entry are named.
  auto bad = parseCommand({"slot", "1", "--block", "300.1.1.1"});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("--block"), std::string::npos) << bad.error().text();
  EXPECT_NE(bad.error().text().find("300.1.1.1"), std::string::npos) << bad.error().text();

  Words many = {"slot", "1"};
  // The loop runs through the limit itself, so it adds one entry more than is allowed.
  for (std::size_t i = 0; i <= protocol::MaxBlockListEntries; ++i) {
    many.push_back("--block");
    // Every address is different, so merging duplicates could not bring the list under the limit.
    // For example, 300 gives 10.0.1.44.
    many.push_back("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  }
  EXPECT_FALSE(parseCommand(many));
}

TEST(CommandTest, PlayerRequestsTravelAsOneLine) {
  SlotChanges c;
  c.proxyProtocol = app::ProxyProtocolV1;
  c.block = {"203.0.113.0/24", "2001:db8::1"};
  c.unblock = {"198.51.100.7"};
  Request check;
  check.check = true;
  for (const Request& r : {slotRequest(4, c), check}) {
    const std::string line = requestToJSON(r);
    auto back = requestFromJSON(line);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, r) << line;
  }
  // A plain status stays the line it always was.
  EXPECT_EQ(requestToJSON(Request{}), R"({"op":"status"})");
  // Block lists must be arrays of strings, and their entries are checked again on arrival: /40 is
  // too long for an IPv4 address.
  for (const char* bad :
       {R"({"op":"slot","slot":1,"changes":{"block":"10.0.0.1"}})", R"({"op":"slot","slot":1,"changes":{"block":[7]}})",
        R"({"op":"slot","slot":1,"changes":{"unblock":["10.0.0.1/40"]}})",
        R"({"op":"slot","slot":1,"changes":{"proxyProtocol":2}})"}) {
    EXPECT_FALSE(requestFromJSON(bad)) << bad;
  }
}

TEST(CommandTest, SlotChangesCarryThePROXYSetting) {
  app::SlotState v2;
  v2.ProxyProtocol = app::ProxyProtocolV2;
  app::SlotState off;  // "off" by default
  // With proxyProtocol unset, the slot's own value is carried over. A change to the block list
  // alone does the same.
  SlotChanges none;
  SlotChanges toOff;
  toOff.proxyProtocol = app::ProxyProtocolOff;
  SlotChanges toV1;
  toV1.proxyProtocol = app::ProxyProtocolV1;
  SlotChanges onlyBlock;
  onlyBlock.block = {"192.0.2.1"};
  EXPECT_EQ(mergeSlotChanges(v2, none, 0).ProxyProtocol, "v2");
  EXPECT_EQ(mergeSlotChanges(v2, onlyBlock, 0).ProxyProtocol, "v2");
  EXPECT_EQ(mergeSlotChanges(v2, toOff, 0).ProxyProtocol, "");  // empty is off
  EXPECT_EQ(mergeSlotChanges(off, none, 0).ProxyProtocol, "");
  EXPECT_EQ(mergeSlotChanges(off, toV1, 0).ProxyProtocol, "v1");
}

TEST(CommandTest, StatusShowsPlayersBlockListAndNotes) {
  app::DesktopState st;
  st.Account.LoggedIn = true;
  st.Account.Email = "host@example.com";
  st.PlanName = "Pro";
  app::SlotState s;
  s.Name = "mc";
  s.LocalPort = 25565;
  s.Mode = app::ModeTCPUDP;
  s.PortKind = app::PortKindRandom;
  s.Published = true;
  s.PublicAddress = "relay.example:40000";
  s.CanCopy = true;
  s.ProxyProtocol = app::ProxyProtocolV2;
  s.BlockList = {"203.0.113.0/24", "2001:db8::1"};
  // Times are milliseconds since the Unix epoch.
  const std::int64_t since = 1'780'000'000'000;
  // Each player holds protocol, address, port, start, last activity, bytes in and bytes out.
  // 12,595 / 1024 is about 12.3 KB and 4,608 / 1024 is 4.5 KB, while 100 stays in bytes. A last
  // activity of 0 prints as a dash, and the IPv6 address gets brackets to set it apart from the
  // port.
  s.Players = {
      {"tcp", "198.51.100.7", 40001, since, since + 65'000, 12'595, 4'608},
      {"udp", "2001:db8::2", 5000, since, 0, 100, 0},
  };
  s.UDPProxyUnavailable = true;
  s.Reachability = app::ReachabilityFailed;
  // The newline in the detail is printed as a space, so the note stays on one line.
  s.ReachabilityDetail = "公開アドレスに接続できません\n(connection refused)";
  s.LocalCheck = "ローカルサーバーが応答しません";
  st.Slots = {s};
  // The expected text uses the same local-time formatter as the output, so the result does not
  // depend on the machine's time zone.
  const auto at = [](std::int64_t ms) { return formatLocalTimeOfDay(SystemTime(std::chrono::milliseconds(ms))); };
  EXPECT_EQ(formatStatus(st),
            "signed in as host@example.com, plan Pro\n"
            "slot 1: name \"mc\", local port 25565, protocol both, port random, auto-publish off, state published, "
            "address relay.example:40000, proxy protocol v2\n"
            "  blocked: 203.0.113.0/24, 2001:db8::1\n"
            "  player tcp 198.51.100.7:40001, since " +
                at(since) + ", 12.3 KB in, 4.5 KB out, last active " + at(since + 65'000) +
                "\n"
                "  player udp [2001:db8::2]:5000, since " +
                at(since) +
                ", 100 B in, 0 B out, last active -\n"
                "  note: UDP reaches the local server without PROXY headers (the relay gives no player addresses "
                "for UDP)\n"
                "  reachability: failed: 公開アドレスに接続できません (connection refused)\n"
                "  local server: ローカルサーバーが応答しません\n");

  s = {};
  for (int i = 0; i < 70; ++i) s.BlockList.push_back("10.0.0." + std::to_string(i));
  st.Slots = {s};
  const std::string longList = formatStatus(st);
  EXPECT_NE(longList.find(", 10.0.0.63 and 6 more\n"), std::string::npos) << longList;

  s = {};
  s.Reachability = app::ReachabilityReachable;
  st.Slots = {s};
  EXPECT_NE(formatStatus(st).find("\n  reachability: reachable from outside\n"), std::string::npos);
}

// Without an account nothing of the slots can be kept: the command says how
// to sign in instead of changing settings that would be lost.
TEST(CommandTest, ExecuteOnASignedOutApp) {
  quorvel::testing::TempDir tmp;
  // The variables must be set before NewApp. Locals are destroyed in reverse order, so the folder
  // and these settings outlive the app.
  quorvel::testing::ScopedEnv data("QUORVEL_RELAY_CLIENT_DATA_DIR", (tmp / "data").string());
  quorvel::testing::ScopedEnv logs("QUORVEL_RELAY_CLIENT_LOG_DIR", (tmp / "logs").string());
  quorvel::testing::ScopedEnv config("QUORVEL_RELAY_CLIENT_CONFIG", (tmp / "none.toml").string());
  app::AppServices services;
  services.autoPublish = false;
  auto application = app::NewApp(services);
  application->startup(Context::background());
  // Commands are sent only after the saved login has been looked for, so the signed-out state
  // below is settled and cannot change midway.
  ASSERT_TRUE(application->waitForSavedLoginRestore(std::chrono::seconds(30)));

  // Status succeeds without an account: the sign-in hint comes first and the slots still follow.
  Reply status = execute(*application, Request{});
  EXPECT_EQ(status.exitCode, ExitOk);
  EXPECT_EQ(status.out.rfind("not signed in", 0), 0u) << status.out;
  EXPECT_NE(status.out.find("slot 1: "), std::string::npos) << status.out;

  SlotChanges c;
  c.localPort = 25565;
  Reply slot = execute(*application, slotRequest(1, c));
  EXPECT_EQ(slot.exitCode, ExitFailed);
  // The failure text must mention login, so the user learns what to do first.
  EXPECT_NE(slot.err.find("login"), std::string::npos) << slot.err;

  Request login;
  login.op = Op::Login;
  Reply empty = execute(*application, login);  // no e-mail, no password
  EXPECT_EQ(empty.exitCode, ExitFailed);
  EXPECT_FALSE(empty.err.empty());

  // Nothing is published: nothing to check, said as a failure; the status still shows.
  Request check;
  check.check = true;
  Reply checked = execute(*application, check);
  EXPECT_EQ(checked.exitCode, ExitFailed);
  EXPECT_NE(checked.out.find("slot 1: "), std::string::npos) << checked.out;
  EXPECT_NE(checked.err.find("no slot is published"), std::string::npos) << checked.err;

  // Changing the block list needs an account too, even though it does not count as a settings
  // change.
  SlotChanges block;
  block.block = {"192.0.2.1"};
  Reply blocked = execute(*application, slotRequest(1, block));
  EXPECT_EQ(blocked.exitCode, ExitFailed);
  EXPECT_NE(blocked.err.find("login"), std::string::npos) << blocked.err;

  // Showing a window is the running mode's to answer, never App's.
  Request show;
  show.op = Op::ShowWindow;
  EXPECT_EQ(execute(*application, show).exitCode, ExitFailed);
  // Stops the app while its folders and variables are still in place.
  application->shutdown();
}

}  // namespace
}  // namespace quorvel::host_cli

// The terminal commands: their arguments, their travel form, how a slot's
// changes meet its settings, and the status text.
#include "host_cli/command.h"

#include <gtest/gtest.h>

#include "app/app.h"
#include "app_persistence/temp_env.h"

namespace quorvel::host_cli {
namespace {

using Words = std::vector<std::string>;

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
  Request status;
  Request logout;
  logout.op = Op::Logout;
  Request show;
  show.op = Op::ShowWindow;
  SlotChanges all{"my server", 25565, app::ModeTCPOnly, app::PortKindFixed, 1, true};
  SlotChanges random;
  random.portKind = app::PortKindRandom;
  random.mode = app::ModeTCPUDP;
  SlotChanges fixedOff;
  fixedOff.portKind = app::PortKindFixed;
  fixedOff.autoStart = false;
  fixedOff.mode = app::ModeUDPOnly;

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
    if (!got) {
      EXPECT_NE(got.error().text().find("--help"), std::string::npos);
    }
  }
}

TEST(CommandTest, RequestsAndRepliesTravelAsOneLine) {
  Request login;
  login.op = Op::Login;
  login.email = "a@b.example";
  login.password = "pa\"ss\nword";
  Request logout;
  logout.op = Op::Logout;
  Request show;
  show.op = Op::ShowWindow;
  SlotChanges some;
  some.name = "サーバー";
  some.localPort = 0;
  some.autoStart = true;
  for (const Request& r : {Request{}, login, logout, show, slotRequest(3, some),
                           slotRequest(1, SlotChanges{"n", 1, "tcp_only", "fixed", 2, false})}) {
    const std::string line = requestToJSON(r);
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    auto back = requestFromJSON(line);
    ASSERT_TRUE(back) << back.error().text();
    Request want = r;
    want.passwordFromStdin = false;  // the terminal's business only
    EXPECT_EQ(*back, want) << line;
  }
  for (const char* bad : {"", "[]", "{}", R"({"op":"reboot"})", R"({"op":"slot","changes":{}})",
                          R"({"op":"slot","slot":1,"changes":{"localPort":"80"}})", R"({"op":"login","email":5})"}) {
    EXPECT_FALSE(requestFromJSON(bad)) << bad;
  }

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
  random.PortIndex = -1;

  SlotChanges none;
  SlotChanges toFixed;
  toFixed.portKind = app::PortKindFixed;
  SlotChanges toFixedC = toFixed;
  toFixedC.portIndex = 2;
  SlotChanges toRandom;
  toRandom.portKind = app::PortKindRandom;
  SlotChanges rename;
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
  for (const Case& c : cases) EXPECT_EQ(mergeSlotChanges(c.slot, c.changes, 0), c.want) << c.what;
}

TEST(CommandTest, StatusShowsTheAccountAndEverySlot) {
  app::DesktopState st;
  st.Account.LoggedIn = true;
  st.Account.Email = "player@example.com";
  st.Account.DisplayName = "Player";
  st.PlanName = "Pro";
  app::SlotState a;
  a.Name = "game \"one\"";
  a.LocalPort = 25565;
  a.Mode = app::ModeTCPOnly;
  a.PortKind = app::PortKindFixed;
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
  EXPECT_EQ(formatStatus(st).substr(0, formatStatus(st).find('\n')),
            "not signed in: run `quorvel-port-relay login` first");
}

// Without an account nothing of the slots can be kept: the command says how
// to sign in instead of changing settings that would be lost.
TEST(CommandTest, ExecuteOnASignedOutApp) {
  quorvel::testing::TempDir tmp;
  quorvel::testing::ScopedEnv data("QUORVEL_RELAY_CLIENT_DATA_DIR", (tmp / "data").string());
  quorvel::testing::ScopedEnv logs("QUORVEL_RELAY_CLIENT_LOG_DIR", (tmp / "logs").string());
  quorvel::testing::ScopedEnv config("QUORVEL_RELAY_CLIENT_CONFIG", (tmp / "none.toml").string());
  app::AppServices services;
  services.autoPublish = false;
  auto application = app::NewApp(services);
  application->startup(Context::background());
  ASSERT_TRUE(application->waitForSavedLoginRestore(std::chrono::seconds(30)));

  Reply status = execute(*application, Request{});
  EXPECT_EQ(status.exitCode, ExitOk);
  EXPECT_EQ(status.out.rfind("not signed in", 0), 0u) << status.out;
  EXPECT_NE(status.out.find("slot 1: "), std::string::npos) << status.out;

  SlotChanges c;
  c.localPort = 25565;
  Reply slot = execute(*application, slotRequest(1, c));
  EXPECT_EQ(slot.exitCode, ExitFailed);
  EXPECT_NE(slot.err.find("login"), std::string::npos) << slot.err;

  Request login;
  login.op = Op::Login;
  Reply empty = execute(*application, login);  // no e-mail, no password
  EXPECT_EQ(empty.exitCode, ExitFailed);
  EXPECT_FALSE(empty.err.empty());

  // Showing a window is the running mode's to answer, never App's.
  Request show;
  show.op = Op::ShowWindow;
  EXPECT_EQ(execute(*application, show).exitCode, ExitFailed);
  application->shutdown();
}

}  // namespace
}  // namespace quorvel::host_cli

// The player commands carried out on an App whose slot 1 is published (a
// run made by hand, the path checks faked): the block list changes while
// published, settings do not, and `status --check` reports the self-test.
#include <gtest/gtest.h>

#include "app/app_test_support.h"
#include "host_cli/command.h"
#include "relayclient/player_gate.h"

namespace quorvel::host_cli {
namespace {

class ExecutePlayersTest : public app::AppTestBase {
 protected:
  void SetUp() override {
    application = makeApp();
    application->startup(Context::background());
    app::AppTestAccess access(*application);
    ASSERT_TRUE(access.waitTasksIdle());
    app::AppLock lock(access.mu());
    access.account().LoggedIn = true;
    access.fixedPorts() = {20001};
    access.publicHost() = "play.relay.test";
    auto& slot = access.slots()[0];
    slot.Published = true;
    slot.LocalPort = 25565;
    slot.Mode = app::ModeTCPOnly;
    auto run = std::make_shared<app::slotRun>();
    run->id = 1;
    run->publicHost = "play.relay.test";
    run->publicPort = 20001;
    run->gate = std::make_shared<relayclient::PlayerGate>();
    access.run(0) = run;
  }
  void TearDown() override { application->shutdown(); }

  Reply run(const std::vector<std::string>& words) {
    auto request = parseCommand(words);
    EXPECT_TRUE(request) << request.error().text();
    if (!request) return {};
    // Through the control channel's form, as a running copy gets it.
    auto travelled = requestFromJSON(requestToJSON(*request));
    EXPECT_TRUE(travelled) << travelled.error().text();
    return execute(*application, *travelled);
  }
  std::vector<std::string> blockList() { return application->GetDesktopState().Slots[0].BlockList; }

  std::shared_ptr<app::App> application;
};

TEST_F(ExecutePlayersTest, BlockListChangesWhilePublished) {
  Reply r = run({"slot", "1", "--block", "203.0.113.9/24", "--block", "2001:db8::1"});
  EXPECT_EQ(r.exitCode, ExitOk) << r.err;
  EXPECT_EQ(blockList(), (std::vector<std::string>{"203.0.113.0/24", "2001:db8::1"}));
  EXPECT_NE(r.out.find("\n  blocked: 203.0.113.0/24, 2001:db8::1\n"), std::string::npos) << r.out;

  // Removals go first: a range replaces the entry it covers in one command.
  r = run({"slot", "1", "--block", "2001:db8::/64", "--unblock", "2001:db8::1"});
  EXPECT_EQ(r.exitCode, ExitOk) << r.err;
  EXPECT_EQ(blockList(), (std::vector<std::string>{"203.0.113.0/24", "2001:db8::/64"}));

  // An entry that is not listed fails the command and names it; the rest
  // of the list stays.
  r = run({"slot", "1", "--unblock", "192.0.2.1"});
  EXPECT_EQ(r.exitCode, ExitFailed);
  EXPECT_NE(r.err.find("--unblock 192.0.2.1"), std::string::npos) << r.err;
  EXPECT_EQ(blockList().size(), 2u);

  // Settings cannot change while published; the block list is not touched either.
  r = run({"slot", "1", "--proxy-protocol", "v2", "--block", "192.0.2.1"});
  EXPECT_EQ(r.exitCode, ExitFailed);
  EXPECT_EQ(blockList().size(), 2u);
  EXPECT_EQ(application->GetDesktopState().Slots[0].ProxyProtocol, app::ProxyProtocolOff);
}

TEST_F(ExecutePlayersTest, StatusCheckRunsTheSelfTestOfPublishedSlots) {
  netcheck::Reachability ok;
  ok.tcp = {.tested = true, .ok = true};
  netChecks_->setReach(ok);
  Reply r = run({"status", "--check"});
  EXPECT_EQ(r.exitCode, ExitOk) << r.err;
  ASSERT_EQ(netChecks_->reachCalls().size(), 1u);  // only the published slot
  EXPECT_EQ(netChecks_->reachCalls()[0].port, 20001);
  EXPECT_NE(r.out.find("\n  reachability: reachable from outside\n"), std::string::npos) << r.out;

  netcheck::Reachability refused;
  refused.tcp = {.tested = true, .ok = false, .stage = netcheck::PathStage::Connect, .detail = "Connection refused"};
  netChecks_->setReach(refused);
  r = run({"status", "--check"});
  EXPECT_EQ(r.exitCode, ExitFailed);
  EXPECT_NE(r.err.find("slot 1 is not reachable"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("\n  reachability: failed: "), std::string::npos) << r.out;

  // A plain status runs no test.
  r = run({"status"});
  EXPECT_EQ(r.exitCode, ExitOk);
  EXPECT_EQ(netChecks_->reachCalls().size(), 2u);
}

}  // namespace
}  // namespace quorvel::host_cli

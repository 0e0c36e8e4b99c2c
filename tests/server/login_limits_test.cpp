// Logins under attack: failed logins are limited per source address and per
// account and logged for fail2ban, the password hashing of a login flood
// delays no token renewal, and one account's sign-ins never end another
// account's session.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "accounts.h"
#include "harness.h"
#include "program.h"
#include "sqlite_store.h"

namespace quorvel::server::test {
namespace {


// A cookie session and its CSRF token, as the client holds them.
struct Session {
  std::string cookie, csrf;
};


Session newSession(std::uint16_t port) {
  auto a = rawHTTP(port, "GET /api/auth/csrf HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  return {"quorvel_session=" + textBetween(a.head, "quorvel_session=", ';'), textBetween(a.body, "\"csrfToken\":\"", '"')};
}

std::string post(const std::string& path, const Session& s, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\nCookie: " +
         s.cookie + "\r\nX-CSRF-Token: " + s.csrf + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

std::string loginBody(const std::string& email, const std::string& password) {
  return nlohmann::json{{"email", email}, {"password", password}, {"recaptchaToken", ""}}.dump();
}

TEST(LoginLimitsTest, TokenRenewalIsServedDuringALoginFloodAndFailuresAreLimitedAndLogged) {
  TempFile users(usersTOML({}));
  ServerProcess server({"--listen", "127.0.0.1:0", "--users", users.path});
  const std::uint16_t port = server.port();
  ASSERT_NE(port, 0);

  // The player signed in before the flood, as a running client is.
  Session player = newSession(port);
  auto in = rawHTTP(port, post("/api/auth/relay-client/login", player, loginBody(kStandardEmail, "standard-pass")));
  ASSERT_EQ(in.status, 200) << in.body;
  player = {"quorvel_session=" + textBetween(in.head, "quorvel_session=", ';'), textBetween(in.body, "\"csrfToken\":\"", '"')};

  // 50 wrong logins a second for the same account from four threads, each
  // on a connection of its own, sent whether or not earlier ones were
  // answered (an attacker does not wait).
  struct Tally {
    std::mutex mu;
    int sent = 0, refused = 0, refusedWithRetryAfter = 0;
  } tally;
  std::atomic<bool> stop{false};
  std::vector<std::thread> attackers;
  for (int t = 0; t < 4; ++t) {
    attackers.emplace_back([&, t] {
      Session s = newSession(port);
      const std::string request = post("/api/auth/relay-client/login", s, loginBody(kStandardEmail, "wrong"));
      std::vector<std::pair<std::unique_ptr<TcpConn>, std::string>> open;
      auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(20 * t);
      while (!stop) {
        if (std::chrono::steady_clock::now() >= next) {
          next += 80ms;
          auto c = std::make_unique<TcpConn>(port);
          if (c->ok() && c->sendAll(request)) open.emplace_back(std::move(c), std::string());
          std::lock_guard lock(tally.mu);
          ++tally.sent;
        }
        std::vector<pollfd> fds;
        for (auto& [c, _] : open) fds.push_back(pollfd{c->fd(), POLLIN, 0});
        ::poll(fds.data(), fds.size(), 5);
        for (std::size_t i = open.size(); i-- > 0;) {
          if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          char buf[4096];
          ssize_t n = ::recv(open[i].first->fd(), buf, sizeof buf, MSG_DONTWAIT);
          if (n > 0) {
            open[i].second.append(buf, static_cast<std::size_t>(n));
            continue;
          }
          const std::string& answer = open[i].second;
          if (answer.starts_with("HTTP/1.1 429")) {
            std::lock_guard lock(tally.mu);
            ++tally.refused;
            auto retry = textBetween(answer, "\r\nRetry-After: ", '\r');
            if (!retry.empty() && std::atoi(retry.c_str()) >= 1) ++tally.refusedWithRetryAfter;
          }
          open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
    });
  }
  struct Join {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Join() {
      stop = true;
      for (auto& t : threads) t.join();
    }
  } join{stop, attackers};

  // Five seconds of flood: enough for a queue of hashes to build up when
  // logins and token requests share their workers.
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(tally.mu);
        return tally.sent >= 250;
      },
      30s));
  auto token = rawHTTP(port, post("/api/relay/client-token", player, "{}"), 15s);
  EXPECT_EQ(token.status, 200) << token.head << "\n" << token.body;
  EXPECT_NE(token.body.find("\"tokenType\":\"Bearer\""), std::string::npos) << token.body;

  // The flood itself is refused with a time to come back.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(tally.mu);
    return tally.refusedWithRetryAfter > 0;
  }));
  {
    std::lock_guard lock(tally.mu);
    EXPECT_EQ(tally.refused, tally.refusedWithRetryAfter);
  }
  // One line per failure, with the address, in the form the fail2ban filter
  // of README.md matches; the password never.
  const std::string line = "quorvel-server: login failed for standard@example.test from 127.0.0.1\n";
  EXPECT_TRUE(eventually([&] { return server.log().find(line) != std::string::npos; })) << server.log();
  EXPECT_EQ(server.log().find("wrong"), std::string::npos);
  EXPECT_EQ(server.log().find("standard-pass"), std::string::npos);
}

TEST(LoginLimitsTest, LoginsPastTheLimitNeverTakeTheHashLanesPlaces) {
  TempFile users(usersTOML({}));
  ServiceOptions o = testOptions();
  o.UsersFile = users.path;
  o.LoginHashThreads = 1;
  o.LoginQueue = 0;  // one login at a time, nothing waiting
  o.LoginFailures.AddressBurst = 2;
  o.LoginFailures.AddressRefill = std::chrono::hours(1);
  auto svc = startService(o);
  const std::uint16_t port = svc->port();

  // 127.0.0.1 uses up its failed logins.
  for (int i = 0; i < 2; ++i) {
    auto a = rawHTTP(port, post("/api/auth/relay-client/login", newSession(port), loginBody(kFreeEmail, "wrong")), 30s);
    ASSERT_EQ(a.status, 401) << a.body;
  }
  // A player on another address signs in (its hash holds the lane's one
  // place for a while) while 127.0.0.1 keeps trying: every one of those is
  // refused for the limit, not for a full lane, and the player gets in.
  std::vector<Session> sessions;
  for (int i = 0; i < 24; ++i) sessions.push_back(newSession(port));
  const Session playerSession = newSession(port);
  std::vector<int> statuses(sessions.size());
  int player = 0;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    player = rawHTTP(port, post("/api/auth/relay-client/login", playerSession, loginBody(kStandardEmail, "standard-pass")),
                     30s, "127.0.0.2")
                 .status;
  });
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    threads.emplace_back([&, i] {
      statuses[i] = rawHTTP(port, post("/api/auth/relay-client/login", sessions[i], loginBody(kFreeEmail, "wrong")), 30s)
                        .status;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(player, 200);
  for (std::size_t i = 0; i < statuses.size(); ++i) EXPECT_EQ(statuses[i], 429) << i;
}

TEST(LoginLimitsTest, FailuresAreCountedPerAddressAndPerAccountAndComeBackWithTime) {
  LoginLimits limits;
  limits.AddressBurst = 3;
  limits.AddressRefill = 10s;
  limits.AccountBurst = 5;
  limits.AccountRefill = 20s;
  LoginLimiter::Clock::time_point now{};
  LoginLimiter limiter(limits, [&] { return now; });
  using std::chrono::seconds;
  const auto waitS = [&](const char* address, const char* account) {
    return std::chrono::ceil<seconds>(limiter.Wait(address, account)).count();
  };

  // One address: three failures, then it waits; other addresses do not.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(waitS("10.0.0.1", "a@x"), 0) << i;
    limiter.Failed("10.0.0.1", "a@x");
  }
  EXPECT_EQ(waitS("10.0.0.1", "a@x"), 10);
  EXPECT_EQ(waitS("10.0.0.1", "b@x"), 10);  // any account from that address
  EXPECT_EQ(waitS("10.0.0.2", "a@x"), 0);

  // One account from many addresses: five failures in all, then it waits
  // whatever the address; other accounts do not.
  limiter.Failed("10.0.0.2", "a@x");
  limiter.Failed("10.0.0.3", "a@x");
  EXPECT_EQ(waitS("10.0.0.4", "a@x"), 20);
  EXPECT_EQ(waitS("10.0.0.4", "b@x"), 0);

  // Time gives failures back, one per refill period, never more than a burst.
  now += seconds(10);
  EXPECT_EQ(waitS("10.0.0.1", "b@x"), 0);
  EXPECT_EQ(waitS("10.0.0.4", "a@x"), 10);
  now += seconds(10);
  EXPECT_EQ(waitS("10.0.0.4", "a@x"), 0);
  limiter.Failed("10.0.0.4", "a@x");
  EXPECT_GT(waitS("10.0.0.5", "a@x"), 0);
  now += std::chrono::hours(1);
  for (int i = 0; i < 3; ++i) limiter.Failed("10.0.0.9", "c@x");
  EXPECT_GT(waitS("10.0.0.9", "c@x"), 0);
}

// A reload brings new login limits and a new token lifetime: the next
// failure counts against the new burst, and the next token lives as long as
// the new setting says (tokens issued before keep their expiry).
TEST(LoginLimitsTest, AReloadAppliesNewLoginLimitsAndTokenLifetime) {
  TempFile users(usersTOML({}));
  ServiceOptions o = testOptions();
  o.UsersFile = users.path;
  o.TokenLifetime = std::chrono::hours(1);
  auto svc = startService(o);
  const std::uint16_t port = svc->port();
  auto account = signIn(*svc, kFreeEmail, "free-pass");
  auto before = account->IssueRelayToken(Context::background());
  ASSERT_TRUE(before) << before.error().text();
  EXPECT_GT(before->ExpiresInSeconds, 3000);

  ServiceOptions next = o;
  next.LoginFailures.AddressBurst = 1;
  next.LoginFailures.AddressRefill = std::chrono::hours(1);
  next.TokenLifetime = std::chrono::minutes(2);
  ASSERT_TRUE(svc->Reload(next));

  auto after = account->IssueRelayToken(Context::background());
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_LE(after->ExpiresInSeconds, 120);
  EXPECT_GT(after->ExpiresInSeconds, 60);

  auto wrong = rawHTTP(port, post("/api/auth/relay-client/login", newSession(port), loginBody(kFreeEmail, "wrong")), 30s);
  EXPECT_EQ(wrong.status, 401) << wrong.body;
  auto limited =
      rawHTTP(port, post("/api/auth/relay-client/login", newSession(port), loginBody(kFreeEmail, "free-pass")), 30s);
  EXPECT_EQ(limited.status, 429) << limited.body;
}

TEST(LoginLimitsTest, ManySignInsOfOneAccountNeverEndAnotherAccountsSession) {
  TempFile file(usersTOML({}));
  auto users = LoadUsersFile(file.path);
  ASSERT_TRUE(users) << users.error().text();
  std::shared_ptr<AccountStore> store = SqliteStore::Open(":memory:").value();
  ASSERT_TRUE(store->PutUsers(*users, PortRange{45000, 45999}));
  Accounts accounts(store, AccountSettings{});
  auto victim = accounts.FindUser(kStandardEmail).value();
  auto attacker = accounts.FindUser(kFreeEmail).value();
  ASSERT_TRUE(victim && attacker);

  SessionInfo kept = accounts.SignIn("", victim).value();
  SessionInfo first = accounts.SignIn("", attacker).value();
  SessionInfo last;
  for (int i = 0; i < 25000; ++i) last = accounts.SignIn("", attacker).value();

  auto found = accounts.FindSession(kept.ID).value();
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->SignedIn);
  EXPECT_EQ(found->SignedIn->AccountID, victim->AccountID);
  EXPECT_TRUE(accounts.FindSession(last.ID).value());
  EXPECT_FALSE(accounts.FindSession(first.ID).value());  // the account's own oldest went
}

}  // namespace
}  // namespace quorvel::server::test

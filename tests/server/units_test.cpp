// The pieces without sockets: password hashes, the users file, the command
// line, the log lines.
#include <gtest/gtest.h>

#include <chrono>

#include "log_line.h"
#include "options.h"
#include "passwords.h"
#include "sqlite_store.h"
#include "users.h"

namespace quorvel::server {
namespace {

// Both forms of a log line: the text form names the peer once, the JSON
// form gives the fields their own keys and survives bytes that are not UTF-8.
TEST(LogLineTest, TextAndJSONForms) {
  using Form = StartupOptions::LogFormat;
  // The 250 ms tell the two forms apart: the text form prints whole seconds, 15:00:00Z, while the
  // JSON form keeps the fraction as 15:00:00.25Z.
  const auto when = std::chrono::sys_days{std::chrono::year{2027} / 1 / 4} + std::chrono::hours(15) +
                    std::chrono::milliseconds(250);
  struct Case {
    Form form;
    std::string line;
    // The peer and, optionally, a relay number. The text form adds peer= only when the line does
    // not already contain the address, and leaves the relay out: relay 7 appears in the JSON case
    // but not after "login failed".
    detail::LogFields fields;
    std::string want;
  } cases[] = {
      {Form::Text, "settings reloaded", {}, "2027-01-04T15:00:00Z settings reloaded"},
      {Form::Text, "login failed", {"10.0.0.1", 7}, "2027-01-04T15:00:00Z login failed peer=10.0.0.1"},
      {Form::Text, "login failed from 10.0.0.1", {"10.0.0.1"}, "2027-01-04T15:00:00Z login failed from 10.0.0.1"},
      {Form::JSON, "settings reloaded", {}, R"({"time":"2027-01-04T15:00:00.25Z","msg":"settings reloaded"})"},
      {Form::JSON, "relay 7 registered", {"::1", 7},
       R"({"time":"2027-01-04T15:00:00.25Z","msg":"relay 7 registered","peer":"::1","relay":7})"},
      {Form::JSON, "bad \xff", {}, "{\"time\":\"2027-01-04T15:00:00.25Z\",\"msg\":\"bad \uFFFD\"}"},
  };
  for (const auto& c : cases) {
    // The expected strings omit the newline that ends a formatted line, so it is added here.
    EXPECT_EQ(detail::FormatLogLine(c.form, when, c.line, c.fields), c.want + "\n") << c.line;
  }
}

// Two hashes of one password must differ, so a login cannot be checked by hashing again and
// comparing strings; it has to go through VerifyPassword with the stored hash.
TEST(PasswordTest, HashesAreSaltedAndChecked) {
  auto a = HashPassword("pässword");
  auto b = HashPassword("pässword");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(VerifyPassword("pässword", *a), true);
  // Differs from the real password only in the ä, so bytes outside ASCII must count in the hash
  // and not be dropped or folded to a plain letter.
  EXPECT_EQ(VerifyPassword("password", *a), false);
  EXPECT_EQ(VerifyPassword("", *a), false);
  // Besides the empty and the plain string, these are a hash without its p parameter, one with ln
  // raised from 15 to 40, one whose salt is not base64, and one of another scheme. Verifying and
  // the check of the format alone must both refuse them.
  for (std::string bad : {"", "plain", "$scrypt$ln=15,r=8$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA",
                          "$scrypt$ln=40,r=8,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA",
                          "$scrypt$ln=15,r=8,p=1$***$aGFzaGhhc2hoYXNoaGFzaA", "$pbkdf2$x$y$z"}) {
    EXPECT_FALSE(VerifyPassword("x", bad)) << bad;
    EXPECT_FALSE(CheckPasswordHash(bad)) << bad;
  }
}

TEST(UsersFileTest, PlansPortsAndErrors) {
  std::string hash = HashPassword("pw").value();
  // Three users share one hash: a@x on plan pro and c@x on plan standard name no ports, and b@x on
  // plan standard names 5000.
  auto entries = ParseUsersFile(
      "[[users]]\nemail = \"a@x\"\npassword_hash = \"" + hash +
          "\"\nplan = \"pro\"\n[[users]]\nemail = \"b@x\"\npassword_hash = \"" + hash +
          "\"\nplan = \"standard\"\nfixed_ports = [5000]\n[[users]]\nemail = \"c@x\"\npassword_hash = \"" + hash +
          "\"\nplan = \"standard\"\n",
      "users.toml");
  ASSERT_TRUE(entries) << entries.error().text();
  ASSERT_EQ(entries->size(), 3u);
  // The file spells the address a@x, so equal IDs here show that letter case does not change the
  // account.
  EXPECT_EQ((*entries)[0].Record.AccountID, AccountIDForEmail("A@x"));
  EXPECT_FALSE((*entries)[0].PortsGiven);
  EXPECT_TRUE((*entries)[1].PortsGiven);

  // Imported: ports a file names are never handed to another user, the
  // others come from the range in file order.
  auto store = SqliteStore::Open(":memory:").value();
  // The pro plan gets three ports and the standard plan two. a@x takes 4999, skips 5000 because
  // b@x names it further down the file, and goes on with 5001 and 5002; c@x gets 5003 and 5004.
  // b@x keeps just its one port and is not topped up to two.
  auto put = store->PutUsers(*entries, PortRange{4999, 5010});
  ASSERT_TRUE(put) << put.error().text();
  EXPECT_EQ(put->Added, 3u);
  const auto portsOf = [&](const char* email) { return store->FindUser(email).value()->FixedPorts; };
  EXPECT_EQ(portsOf("a@x"), (std::vector<std::int64_t>{4999, 5001, 5002}));
  EXPECT_EQ(portsOf("b@x"), (std::vector<std::int64_t>{5000}));
  EXPECT_EQ(portsOf("c@x"), (std::vector<std::int64_t>{5003, 5004}));
  // A lookup ignores spaces around the address as well as letter case.
  EXPECT_EQ(store->FindUser(" A@X ").value()->AccountID, AccountIDForEmail("a@x"));
  // A range too small for the plans fails the whole import.
  auto small = SqliteStore::Open(":memory:").value();
  // The range 6000 to 6001 holds two ports and a@x alone needs three. The user count checked below
  // must still be zero, so nothing stays behind from a failed import.
  auto tooFew = small->PutUsers(*entries, PortRange{6000, 6001});
  ASSERT_FALSE(tooFew);
  EXPECT_NE(tooFew.error().text().find("too few"), std::string::npos) << tooFew.error().text();
  EXPECT_EQ(small->CountUsers().value(), 0u);

  struct Case {
    std::string toml, error;
  };
  // A valid hash line, so that the cases using it can fail only for the fault they are about.
  const std::string h = "password_hash = \"" + hash + "\"\n";
  for (const auto& c : std::vector<Case>{
           {"[[users]]\nemail = \"a@x\"\npassword = \"clear\"\n", "password_hash"},
           {"[[users]]\nemail = \"a@x\"\n" + h + "plan = \"gold\"\n", "unknown plan"},
           {"[[users]]\nemail = \"a@x\"\n" + h + "[[users]]\nemail = \"A@x\"\n" + h, "appears twice"},
           {"[[users]]\nemail = \"nobody\"\n" + h, "e-mail"},
           {"[[users]]\nemail = \"a@x\"\npassword_hash = \"abc\"\n", "password_hash"},
           {"[[users]]\nemail = \"a@x\"\n" + h + "fixed_ports = [70000]\n", "port numbers"},
           {"[[users]]\nemail = \"a@x\"\n" + h + "colour = \"red\"\n", "unknown key"},
           {"users = 5\n", "array"},
           {"[[users]\n", "line 1"},
       }) {
    auto r = ParseUsersFile(c.toml, "f.toml");
    // Stops the test at the first input that is wrongly accepted, before error() is read from a
    // successful result.
    ASSERT_FALSE(r) << c.toml;
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
  }
}

TEST(CommandLineTest, OptionsAndDurations) {
  // Values come both as a separate argument and after an equals sign. The brackets around an IPv6
  // host are removed, and port 0 is accepted.
  auto cl = ParseCommandLine({"--listen", "[::1]:0", "--public-bind=0.0.0.0", "--token-lifetime", "90s",
                              "--token-grace", "1500ms", "--reauth-lead", "2m", "--fixed-ports", "20000-20010",
                              "--write-client-config", "/tmp/c.toml", "--threads", "2", "--quiet"});
  ASSERT_TRUE(cl) << cl.error().text();
  EXPECT_EQ(cl->Service.ListenHost, "::1");
  EXPECT_EQ(cl->Service.ListenPort, 0);
  EXPECT_EQ(cl->Service.PublicBind, "0.0.0.0");
  // Durations of different units end up in milliseconds: 90s is 90 * 1000 = 90000, and 2m below is
  // 2 * 60 * 1000 = 120000.
  EXPECT_EQ(cl->Service.TokenLifetime, Millis(90000));
  EXPECT_EQ(cl->Service.TokenGrace, Millis(1500));
  EXPECT_EQ(cl->Service.ReauthLead, Millis(120000));
  EXPECT_EQ(cl->Service.FixedPorts.First, 20000);
  EXPECT_EQ(cl->Service.FixedPorts.Last, 20010);
  EXPECT_EQ(cl->WriteClientConfig, "/tmp/c.toml");
  EXPECT_EQ(cl->Service.Threads, 2);
  EXPECT_FALSE(cl->Service.Log);
  // Each inner list is a whole command line. A lifetime of 1s is written as correctly as the 90s
  // above, so it is refused for its value and not its form; 5x fails on the unit, 9-1 on the order
  // of its ends, and --users on its missing value.
  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
           {"--listen", "localhost"},
           {"--listen", "1.2.3.4:70000"},
           {"--token-lifetime", "1s"},
           {"--token-lifetime", "5x"},
           {"--fixed-ports", "9-1"},
           {"--threads", "0"},
           {"--users"},
           {"--bogus"},
       }) {
    EXPECT_FALSE(ParseCommandLine(bad)) << bad[0];
  }
}

}  // namespace
}  // namespace quorvel::server

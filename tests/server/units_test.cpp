// The pieces without sockets: password hashes, the users file, the command
// line.
#include <gtest/gtest.h>

#include "options.h"
#include "passwords.h"
#include "users.h"

namespace quorvel::server {
namespace {

TEST(PasswordTest, HashesAreSaltedAndChecked) {
  auto a = HashPassword("pässword");
  auto b = HashPassword("pässword");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(VerifyPassword("pässword", *a), true);
  EXPECT_EQ(VerifyPassword("password", *a), false);
  EXPECT_EQ(VerifyPassword("", *a), false);
  for (std::string bad : {"", "plain", "$scrypt$ln=15,r=8$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA",
                          "$scrypt$ln=40,r=8,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA",
                          "$scrypt$ln=15,r=8,p=1$***$aGFzaGhhc2hoYXNoaGFzaA", "$pbkdf2$x$y$z"}) {
    EXPECT_FALSE(VerifyPassword("x", bad)) << bad;
    EXPECT_FALSE(CheckPasswordHash(bad)) << bad;
  }
}

TEST(UsersFileTest, PlansPortsAndErrors) {
  std::string hash = HashPassword("pw").value();
  auto dir = UserDirectory::Parse(
      "[[users]]\nemail = \"a@x\"\npassword_hash = \"" + hash +
          "\"\nplan = \"pro\"\n[[users]]\nemail = \"b@x\"\npassword_hash = \"" + hash +
          "\"\nplan = \"standard\"\nfixed_ports = [5000]\n[[users]]\nemail = \"c@x\"\npassword_hash = \"" + hash +
          "\"\nplan = \"standard\"\n",
      "users.toml", PortRange{4999, 5010});
  ASSERT_TRUE(dir) << dir.error().text();
  ASSERT_EQ(dir->users().size(), 3u);
  EXPECT_EQ(dir->users()[0].FixedPorts, (std::vector<std::int64_t>{4999, 5001, 5002}));
  EXPECT_EQ(dir->users()[1].FixedPorts, (std::vector<std::int64_t>{5000}));
  EXPECT_EQ(dir->users()[2].FixedPorts, (std::vector<std::int64_t>{5003, 5004}));
  EXPECT_EQ(dir->FindByEmail(" A@X "), &dir->users()[0]);
  EXPECT_EQ(dir->users()[0].AccountID, AccountIDForEmail("A@x"));

  struct Case {
    std::string toml, error;
  };
  const std::string h = "password_hash = \"" + hash + "\"\n";
  for (const auto& c : std::vector<Case>{
           {"[[users]]\nemail = \"a@x\"\npassword = \"clear\"\n", "password_hash"},
           {"[[users]]\nemail = \"a@x\"\n" + h + "plan = \"gold\"\n", "unknown plan"},
           {"[[users]]\nemail = \"a@x\"\n" + h + "[[users]]\nemail = \"A@x\"\n" + h, "appears twice"},
           {"[[users]]\nemail = \"nobody\"\n" + h, "e-mail"},
           {"[[users]]\nemail = \"a@x\"\npassword_hash = \"abc\"\n", "password_hash"},
           {"[[users]]\nemail = \"a@x\"\n" + h + "fixed_ports = [70000]\n", "port numbers"},
           {"[[users]]\nemail = \"a@x\"\n" + h + "plan = \"pro\"\n", "too few ports"},
           {"[[users]]\nemail = \"a@x\"\n" + h + "colour = \"red\"\n", "unknown key"},
           {"users = 5\n", "array"},
           {"[[users]\n", "line 1"},
       }) {
    auto r = UserDirectory::Parse(c.toml, "f.toml", PortRange{6000, 6001});
    ASSERT_FALSE(r) << c.toml;
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
  }
}

TEST(CommandLineTest, OptionsAndDurations) {
  auto cl = ParseCommandLine({"--listen", "[::1]:0", "--public-bind=0.0.0.0", "--token-lifetime", "90s",
                              "--token-grace", "1500ms", "--reauth-lead", "2m", "--fixed-ports", "20000-20010",
                              "--write-client-config", "/tmp/c.toml", "--threads", "2", "--quiet"});
  ASSERT_TRUE(cl) << cl.error().text();
  EXPECT_EQ(cl->Service.ListenHost, "::1");
  EXPECT_EQ(cl->Service.ListenPort, 0);
  EXPECT_EQ(cl->Service.PublicBind, "0.0.0.0");
  EXPECT_EQ(cl->Service.TokenLifetime, Millis(90000));
  EXPECT_EQ(cl->Service.TokenGrace, Millis(1500));
  EXPECT_EQ(cl->Service.ReauthLead, Millis(120000));
  EXPECT_EQ(cl->Service.FixedPorts.First, 20000);
  EXPECT_EQ(cl->Service.FixedPorts.Last, 20010);
  EXPECT_EQ(cl->WriteClientConfig, "/tmp/c.toml");
  EXPECT_EQ(cl->Service.Threads, 2);
  EXPECT_FALSE(cl->Service.Log);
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

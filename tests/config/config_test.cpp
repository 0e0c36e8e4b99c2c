/*
 * Checks how the client settings come about: a default-built Config, TOML text or a file laid over
 * those defaults, and Validate, which reports a broken rule as an error text. LoadFromString takes
 * text, Load takes a UTF-8 path and also hands back validation errors, and app::loadConfig finds
 * the path in an environment variable and turns failures into one coded error. Messages are
 * compared literally, so rewording one breaks a test here. The last tests change the process
 * environment, which they share.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/config_loader.h"
#include "app_persistence/temp_env.h"
#include "clientcore/error.h"

namespace quorvel::config {
namespace {

namespace fs = std::filesystem;

// A temporary folder that writes files and gives their paths as UTF-8.
class TempDir : public quorvel::testing::TempDir {
 public:
  // The name may contain a folder, as in LoadsAPathInAnyScript, so this relies on writeText
  // creating missing parents.
  std::string write(const std::string& name, const std::string& text) const {
    auto p = *this / name;
    quorvel::testing::writeText(p, text);
    // Load takes UTF-8, while string() on Windows would give the ANSI code page.
    return pathToUtf8(p);
  }
};

TEST(ConfigTest, Defaults) {
  Config c;
  EXPECT_EQ(c.Account.BaseURL, "https://account.quorvel.example");
  EXPECT_EQ(c.Relay.URL, "wss://relay.quorvel.example/v1/client");
  EXPECT_EQ(c.Relay.LocalHost, "127.0.0.1");
  EXPECT_EQ(c.Relay.LocalPort, 25565);
  EXPECT_EQ(c.Relay.ProtocolMode, "tcp_only");
  // Zero is valid for the public port but not for the local port.
  EXPECT_EQ(c.Relay.PublicPort, 0);
  EXPECT_TRUE(c.Validate());
}

TEST(ConfigTest, FileSetsOnlyItsKeys) {
  auto cfg = LoadFromString("[relay]\nurl = \"ws://127.0.0.1:9000/v1/client\"\n");
  ASSERT_TRUE(cfg) << cfg.error().text();
  Config want;
  want.Relay.URL = "ws://127.0.0.1:9000/v1/client";
  // Comparing the whole Config also catches a key that parsing changed without being asked to.
  EXPECT_EQ(*cfg, want);

  // Unknown keys at the top, inside a known table and in an unknown table are ignored. Each known
  // key gets a value different from its default, so a key that was not read would show.
  auto full = LoadFromString(
      "top = 1\n[account]\nbase_url = \"http://localhost:8080/api\"\nextra = true\n"
      "[relay]\nurl = \"WSS://relay.test\"\nlocal_host = \"::1\"\nlocal_port = 7777\n"
      "protocol_mode = \"tcp_udp\"\npublic_port = 10001\n[other]\nx = 2\n");
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->Account.BaseURL, "http://localhost:8080/api");
  EXPECT_EQ(full->Relay.URL, "WSS://relay.test");
  EXPECT_EQ(full->Relay.LocalHost, "::1");
  EXPECT_EQ(full->Relay.LocalPort, 7777);
  EXPECT_EQ(full->Relay.ProtocolMode, "tcp_udp");
  EXPECT_EQ(full->Relay.PublicPort, 10001);
}

TEST(ConfigTest, ValidationOrderAndTexts) {
  struct Case {
    std::string name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*change)(Config&);
    std::string text;  // prefix for parser errors
  };
  // Each case starts from valid defaults and breaks one field, so the text can only come from that
  // rule. "wss:/v1/client" has a single slash, so it parses as a path without a host.
  std::vector<Case> cases = {
      {"no base url", [](Config& c) { c.Account.BaseURL = ""; }, "account.base_url is required"},
      {"base url unparsable", [](Config& c) { c.Account.BaseURL = "http://[::1"; }, "account.base_url is invalid: "},
      {"base url ftp", [](Config& c) { c.Account.BaseURL = "ftp://account.test"; },
       "account.base_url scheme must be http or https"},
      {"base url no scheme", [](Config& c) { c.Account.BaseURL = "account.test"; },
       "account.base_url scheme must be http or https"},
      {"base url no host", [](Config& c) { c.Account.BaseURL = "https:///path"; }, "account.base_url host is required"},
      {"base url wins over relay",
       [](Config& c) {
         // Two fields are broken at once to fix the order: the account is checked before the
         // relay.
         c.Account.BaseURL = "";
         c.Relay.URL = "";
       },
       "account.base_url is required"},
      {"no relay url", [](Config& c) { c.Relay.URL = ""; }, "relay.url is required"},
      {"relay url unparsable", [](Config& c) { c.Relay.URL = "ws://a b"; }, "relay.url is invalid: "},
      {"relay url https", [](Config& c) { c.Relay.URL = "https://relay.test"; }, "relay.url scheme must be ws or wss"},
      {"relay url no host", [](Config& c) { c.Relay.URL = "wss:/v1/client"; }, "relay.url host is required"},
      {"no local host", [](Config& c) { c.Relay.LocalHost = ""; }, "relay.local_host is required"},
      {"local port 0", [](Config& c) { c.Relay.LocalPort = 0; }, "relay.local_port must be between 1 and 65535"},
      {"local port 65536", [](Config& c) { c.Relay.LocalPort = 65536; },
       "relay.local_port must be between 1 and 65535"},
      {"mode case", [](Config& c) { c.Relay.ProtocolMode = "TCP_ONLY"; },
       "relay.protocol_mode must be tcp_only, udp_only, or tcp_udp"},
      {"public port -1", [](Config& c) { c.Relay.PublicPort = -1; }, "relay.public_port must be between 0 and 65535"},
      {"public port 65536", [](Config& c) { c.Relay.PublicPort = 65536; },
       "relay.public_port must be between 0 and 65535"},
  };
  for (const auto& c : cases) {
    Config cfg;
    c.change(cfg);
    auto s = cfg.Validate();
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().text().substr(0, c.text.size()), c.text) << c.name << ": " << s.error().text();
    // A trailing ": " marks the cases where the URL parser's own words follow. "relay.url is
    // invalid: " has 22 characters, so the full text must be longer than 22.
    if (c.text.ends_with(": ")) {
      ASSERT_TRUE(s.error().cause()) << c.name;  // the parser's error is kept
      EXPECT_GT(s.error().text().size(), c.text.size());
    }
  }
  // Passing edges.
  for (auto change : std::vector<void (*)(Config&)>{
           [](Config& c) { c.Relay.PublicPort = 0; }, [](Config& c) { c.Relay.PublicPort = 65535; },
           [](Config& c) { c.Relay.LocalPort = 1; }, [](Config& c) { c.Relay.LocalPort = 65535; },
           [](Config& c) { c.Relay.URL = "WS://relay.test:81/x?y#z"; },
           [](Config& c) { c.Account.BaseURL = "HTTP://10.0.0.1:8080"; },
           [](Config& c) { c.Relay.ProtocolMode = "udp_only"; }}) {
    // Upper-case schemes such as WS pass, so schemes are compared without regard to case, unlike
    // protocol_mode, where TCP_ONLY is refused.
    Config cfg;
    change(cfg);
    EXPECT_TRUE(cfg.Validate());
  }
}

TEST(ConfigTest, LoadErrors) {
  TempDir dir;
  auto missing = Load(pathToUtf8(dir.path() / "nope.toml"));
  ASSERT_FALSE(missing);
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(missing.error().text().rfind("load config: open ", 0), 0u) << missing.error().text();

  // On POSIX a folder can be opened for reading and fails only when read, hence the read prefix.
  auto isDir = Load(dir.utf8());
  ASSERT_FALSE(isDir);
  EXPECT_EQ(isDir.error().text().rfind("load config: read ", 0), 0u) << isDir.error().text();

  // Besides broken syntax, wrong types are refused and not converted: "80" does not become 80, and
  // 1.5 is not rounded.
  for (std::string bad : {"[relay\n", "[relay]\nlocal_port = \"80\"\n", "[relay]\nurl = 5\n", "relay = 3\n",
                          "[relay]\nlocal_port = 1.5\n", "[account]\nbase_url = [\"x\"]\n"}) {
    auto cfg = LoadFromString(bad);
    ASSERT_FALSE(cfg) << bad;
    EXPECT_EQ(cfg.error().text().rfind("load config: toml: ", 0), 0u) << cfg.error().text();
  }

  // A file that parses but does not validate returns the validation error unchanged.
  auto invalid = Load(dir.write("bad.toml", "[relay]\nlocal_port = 0\n"));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text(), "relay.local_port must be between 1 and 65535");
}

// A folder name outside the ANSI code page: the path is opened as UTF-16 on
// Windows.
TEST(ConfigTest, LoadsAPathInAnyScript) {
  TempDir dir;
  auto cfg = Load(dir.write("設定 フォルダ/client.toml", "[relay]\nlocal_port = 19132\n"));
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->Relay.LocalPort, 19132);
}

class LoadConfigEnvTest : public ::testing::Test {
 protected:
  // Runs even after a failed ASSERT, so a path set by one test cannot reach the next.
  void TearDown() override { (void)setEnv(app::ConfigEnvVar, std::nullopt); }
};

TEST_F(LoadConfigEnvTest, BlankMeansDefaultsWithoutValidation) {
  for (const char* value : {"", "   ", "\t\n "}) {
    ASSERT_TRUE(setEnv(app::ConfigEnvVar, std::string(value)));
    auto cfg = app::loadConfig();
    ASSERT_TRUE(cfg) << '"' << value << '"';
    EXPECT_EQ(*cfg, Config{});
  }
  // An unset variable is a different state from an empty one and must succeed too.
  ASSERT_TRUE(setEnv(app::ConfigEnvVar, std::nullopt));
  EXPECT_TRUE(app::loadConfig());
}

TEST_F(LoadConfigEnvTest, PathIsTrimmedAndLoaded) {
  TempDir dir;
  auto path = dir.write("c.toml", "[relay]\nlocal_port = 19132\nprotocol_mode = \"udp_only\"\n");
  // The blanks and the newline around the path must go, or the file would not be found.
  ASSERT_TRUE(setEnv(app::ConfigEnvVar, "  " + path + "\n"));
  auto cfg = app::loadConfig();
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->Relay.LocalPort, 19132);
  EXPECT_EQ(cfg->Relay.ProtocolMode, "udp_only");
}

TEST_F(LoadConfigEnvTest, FailuresBecomeConfigLoadFailed) {
  TempDir dir;
  // The three paths fail at different stages: opening, validation (http is no relay scheme) and
  // parsing. Callers see the same code and message for each.
  for (std::string path : {pathToUtf8(dir.path() / "missing.toml"),
                           dir.write("bad.toml", "[relay]\nurl = \"http://x\"\n"), dir.write("broken.toml", "[[[")}) {
    ASSERT_TRUE(setEnv(app::ConfigEnvVar, path));
    auto cfg = app::loadConfig();
    ASSERT_FALSE(cfg) << path;
    auto rec = clientcore::asError(cfg.error());
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Code, "config_load_failed");
    EXPECT_EQ(rec->Message, "Client設定を読み込めませんでした。");
    EXPECT_EQ(cfg.error().text(), "config_load_failed: Client設定を読み込めませんでした。");
    EXPECT_FALSE(cfg.error().cause());  // the cause is dropped
  }
}

}  // namespace
}  // namespace quorvel::config

// The configuration file: every key against its flag, the example file
// against the built-in defaults, the errors with their place in the file,
// flags over the file, and the program started with --config.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "config_file.h"
#include "harness.h"
#include "options.h"
#include "program.h"
#include "ws_client.h"

namespace quorvel::server {

// Failures show the settings, not the bytes of the record.
void PrintTo(const ServiceOptions& o, std::ostream* os) {
  *os << "{listen " << o.ListenHost << ":" << o.ListenPort << ", public " << o.PublicBind << "/" << o.PublicHost
      << ", users '" << o.UsersFile << "', demo " << o.DemoEmail << "/" << o.DemoPlan << ", ports "
      << o.FixedPorts.First << "-" << o.FixedPorts.Last << " " << o.RandomPorts.First << "-" << o.RandomPorts.Last
      << ", ms " << o.TokenLifetime.count() << " " << o.TokenGrace.count() << " " << o.ReauthLead.count() << " "
      << o.HeartbeatInterval.count() << " " << o.PingInterval.count() << " " << o.ClientTimeout.count() << " "
      << o.HandshakeTimeout.count() << " " << o.UDPSessionTimeout.count() << " " << o.HTTPIdleTimeout.count() << " "
      << o.StreamWriteTimeout.count() << " " << o.ClientWriteTimeout.count() << " " << o.PublicIdleTimeout.count()
      << ", threads " << o.Threads << " " << o.LoginHashThreads << " " << o.ApiThreads << ", bytes " << o.TCPReadBytes
      << " " << o.StreamPendingLimit << " " << o.StreamBudget << " " << o.RelayBudget << " " << o.MaxMessageBytes
      << ", caps " << o.MaxStreamsPerRelay << " " << o.MaxUDPSessionsPerRelay << " " << o.MaxStreamsPerAddress << " "
      << o.MaxUDPSessionsPerAddress << " " << o.MaxPublicStreams << " " << o.MaxConnections << " "
      << o.MaxConnectionsPerAddress << " " << o.LoginQueue << ", logins " << o.LoginFailures.AddressBurst << "/"
      << o.LoginFailures.AddressRefill.count() << " " << o.LoginFailures.AccountBurst << "/"
      << o.LoginFailures.AccountRefill.count() << " " << o.LoginFailures.MaxTracked << ", log " << o.Log << "}";
}

namespace test {
namespace {

using namespace std::chrono_literals;

// A folder of its own for files with the modes a test gives them.
struct TempDir {
  // mkdtemp fills in the six X's where they stand, so the template has to be a writable array and
  // not a pointer to a literal. The string member then takes its own copy, which outlives the
  // array.
  TempDir() {
    char tmpl[] = "/tmp/quorvel-config-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  // The folder goes with all it holds, the FIFO one test makes included, so a test has nothing to
  // clean up even when an ASSERT leaves it early.
  ~TempDir() { std::filesystem::remove_all(path); }
  // Creates the file or replaces what it held and returns its full path, so a test can rewrite the
  // settings behind a path it has already passed on. Each call sets the mode as well: a rewrite
  // without a mode puts the file back to 0600.
  std::string write(const std::string& name, const std::string& text, mode_t mode = 0600) {
    const std::string p = path + "/" + name;
    // The stream is a temporary, closed at the end of this statement, so the text is in the file
    // before the mode is set and before the path is returned. Setting the mode apart from creating
    // the file also keeps the umask from changing it.
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
    return p;
  }
  std::string path;
};

// A file that cannot be opened gives an empty string and no error, so the caller has to check for
// one.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One key with a value other than its default, and the flag that sets the
// same (none for the keys only the file has: `file` then says what changes).
struct KeyCase {
  // The table's name without its brackets. It also forms the first half of the dotted key, as in
  // "listen.threads".
  std::string table;
  // Has to be written as "key = value" with a space after the key: the test takes the text before
  // the first space as the key's name.
  std::string line;
  // The flag under test comes first, since the coverage check looks at the first element alone.
  // That is why "--demo-plan" stands before the "--demo" it needs.
  std::vector<std::string> flag;
  // When set, this is used in place of the flag. It is a plain function pointer, so the lambdas in
  // the table cannot capture anything.
  void (*file)(ServiceOptions&) = nullptr;
  // Lines the key needs beside it (the demo user's settings need it on).
  const char* with = "";
};

// One table for two tests: one goes from each key to its effect, the other from each flag in the
// usage text to a key. A new setting with a flag needs a single entry to satisfy both.
const std::vector<KeyCase>& keyCases() {
  static const std::vector<KeyCase> cases = {
      {"listen", R"(address = "[::1]:0")", {"--listen", "[::1]:0"}},
      {"listen", "threads = 3", {"--threads", "3"}},
      {"listen", "http_idle_timeout = 45", {}, [](ServiceOptions& o) { o.HTTPIdleTimeout = 45s; }},
      {"listen", R"(max_message_size = "2M")", {}, [](ServiceOptions& o) { o.MaxMessageBytes = 2 << 20; }},
      {"public", R"(bind = "0.0.0.0")", {"--public-bind", "0.0.0.0"}},
      {"public", R"(host = "relay.example.net")", {"--public-host", "relay.example.net"}},
      {"public", R"(fixed_ports = "30000-30009")", {"--fixed-ports", "30000-30009"}},
      {"public", R"(random_ports = "50000-59999")", {"--random-ports", "50000-59999"}},
      {"public", "idle_timeout = 0", {"--public-idle-timeout", "0"}},
      {"public", R"(stream_write_timeout = "1500ms")", {"--stream-write-timeout", "1500ms"}},
      {"public", R"(udp_session_timeout = "2m")", {}, [](ServiceOptions& o) { o.UDPSessionTimeout = 2min; }},
      {"tls", R"(cert = "/etc/quorvel-server/fullchain.pem")", {"--tls-cert", "/etc/quorvel-server/fullchain.pem"}},
      {"tls", R"(key = "/etc/quorvel-server/key.pem")", {"--tls-key", "/etc/quorvel-server/key.pem"}},
      {"users", R"(database = "/var/lib/quorvel-server/state.db")", {"--database", "/var/lib/quorvel-server/state.db"}},
      {"users", R"(file = "/srv/quorvel/users.toml")", {"--users", "/srv/quorvel/users.toml"}},
      {"demo", "enabled = true", {"--demo"}},
      {"demo",
       R"(email = "someone@example.net")",
       {"--demo-email", "someone@example.net", "--demo"},
       nullptr,
       "enabled = true\n"},
      {"demo",
       R"(password = "not-the-default")",
       {"--demo-password", "not-the-default", "--demo"},
       nullptr,
       "enabled = true\n"},
      {"demo", R"(plan = "free")", {"--demo-plan", "free", "--demo"}, nullptr, "enabled = true\n"},
      {"tokens", R"(lifetime = "90s")", {"--token-lifetime", "90s"}},
      {"tokens", "grace = 30", {"--token-grace", "30"}},
      {"tokens", R"(reauth_lead = "1m")", {"--reauth-lead", "1m"}},
      {"clients", R"(heartbeat_interval = "5s")", {"--heartbeat-interval", "5s"}},
      {"clients", R"(ping_interval = "7s")", {"--ping-interval", "7s"}},
      {"clients", R"(timeout = "3m")", {"--client-timeout", "3m"}},
      {"clients", R"(write_timeout = "20s")", {"--client-write-timeout", "20s"}},
      {"clients", R"(handshake_timeout = "4s")", {}, [](ServiceOptions& o) { o.HandshakeTimeout = 4s; }},
      {"limits", R"(stream_budget = "512K")", {"--stream-budget", "512K"}},
      {"limits", "relay_budget = 1073741824", {"--relay-budget", "1G"}},
      {"limits", R"(stream_pause_at = "2M")", {"--stream-pause-at", "2M"}},
      {"limits", R"(stream_read_size = "16K")", {}, [](ServiceOptions& o) { o.TCPReadBytes = 16384; }},
      {"limits", "streams_per_address = 8", {"--streams-per-address", "8"}},
      {"limits", "udp_sessions_per_address = 9", {"--udp-sessions-per-address", "9"}},
      {"limits", "connections_per_address = 10", {"--connections-per-address", "10"}},
      {"limits", "streams_per_relay = 11", {}, [](ServiceOptions& o) { o.MaxStreamsPerRelay = 11; }},
      {"limits", "udp_sessions_per_relay = 12", {}, [](ServiceOptions& o) { o.MaxUDPSessionsPerRelay = 12; }},
      {"limits", "public_streams = 13", {}, [](ServiceOptions& o) { o.MaxPublicStreams = 13; }},
      {"limits", "connections = 14", {}, [](ServiceOptions& o) { o.MaxConnections = 14; }},
      {"logins", "hash_threads = 2", {}, [](ServiceOptions& o) { o.LoginHashThreads = 2; }},
      {"logins", "queue = 0", {}, [](ServiceOptions& o) { o.LoginQueue = 0; }},
      {"logins", "api_threads = 3", {}, [](ServiceOptions& o) { o.ApiThreads = 3; }},
      {"logins", "failures_per_address = 5", {}, [](ServiceOptions& o) { o.LoginFailures.AddressBurst = 5; }},
      {"logins", R"(address_refill = "1m")", {}, [](ServiceOptions& o) { o.LoginFailures.AddressRefill = 1min; }},
      {"logins", "failures_per_account = 7", {}, [](ServiceOptions& o) { o.LoginFailures.AccountBurst = 7; }},
      {"logins", "account_refill = 0", {}, [](ServiceOptions& o) { o.LoginFailures.AccountRefill = 0ms; }},
      {"logins", "tracked = 500", {}, [](ServiceOptions& o) { o.LoginFailures.MaxTracked = 500; }},
      {"log", "enabled = false", {"--quiet"}},
      {"log", R"(format = "json")", {"--log-format", "json"}},
      {"metrics", R"(address = "127.0.0.1:9470")", {"--metrics", "127.0.0.1:9470"}},
  };
  return cases;
}

// Each key sets what its flag sets (the whole record compared), and only
// that.
TEST(ConfigFileTest, EveryKeySetsWhatItsFlagSets) {
  // Collects dotted names such as "listen.threads", to be held against the parser's own list of
  // keys once the cases have run.
  std::set<std::string> tested;
  for (const auto& c : keyCases()) {
    // The extra lines go between the table's header and the line under test, so they fall in the
    // same table. The plan case becomes "[demo]", "enabled = true", "plan = "free"".
    const std::string text = "[" + c.table + "]\n" + c.with + c.line + "\n";
    auto got = ParseConfigFile(text, "server.toml");
    ASSERT_TRUE(got) << text << got.error().text();
    // Starts from the defaults, so a case with a function states one change and the comparison
    // below covers all the other fields.
    ServiceOptions want;
    if (c.file) {
      c.file(want);
    } else {
      // The flags are parsed without --config, so the expected record is the defaults plus these
      // flags and owes nothing to a file.
      auto cl = ParseCommandLine(c.flag);
      ASSERT_TRUE(cl) << c.flag[0] << ": " << cl.error().text();
      want = cl->Service;
    }
    // A case whose value equals the default would pass even if the parser ignored the key. This
    // makes such a case fail instead of proving nothing.
    EXPECT_NE(want, ServiceOptions{}) << text << "the case changes nothing";
    EXPECT_EQ(*got, want) << text;
    // "threads = 3" in table "listen" is cut at its first space and recorded as "listen.threads",
    // the form ConfigFileKeys uses.
    tested.insert(c.table + "." + c.line.substr(0, c.line.find(' ')));
  }
  // No key goes untested.
  for (const auto& key : ConfigFileKeys()) EXPECT_TRUE(tested.count(key)) << key << " has no case here";
}

// Every flag that holds a setting has a key in the file: a new flag fails
// here until the file can hold it too (config_file.cpp, server.toml.example).
TEST(ConfigFileTest, EveryFlagHasAKey) {
  // These flags choose a file or an action and do not fill a field of the service's settings, so
  // they are exempt. A new flag of that sort has to be added here.
  const std::set<std::string> notSettings = {"--config", "--help", "--hash-password", "--write-client-config"};
  std::set<std::string> covered;
  for (const auto& c : keyCases()) {
    if (!c.flag.empty()) covered.insert(c.flag[0]);
  }
  std::istringstream usage(UsageText());
  int flags = 0;
  for (std::string line; std::getline(usage, line);) {
    const auto at = line.find("--");
    // Counts a line only if "--" is the first thing on it after spaces. A flag mentioned inside
    // another flag's description is passed over.
    if (at == std::string::npos || line.find_first_not_of(' ') != at) continue;
    // The name ends at the first space or tab. For a line like "  --listen ADDR", at is 2 and the
    // space is at 10, so 8 characters are taken. With nothing after the flag the length becomes
    // huge and substr stops at the end of the line.
    const std::string flag = line.substr(at, line.find_first_of(" \t", at) - at);
    ++flags;
    if (!notSettings.count(flag)) {
      EXPECT_TRUE(covered.count(flag)) << flag << " has no key in the configuration file";
    }
  }
  // If the layout of the usage text changed so that no line matched, the loop would check nothing
  // and pass. This floor turns that into a failure.
  EXPECT_GT(flags, 20);
}

// The example shipped for packagers holds every key, each at its built-in
// default but the database, which the package keeps in the unit's state
// folder: it cannot drift from the code.
TEST(ConfigFileTest, TheExampleHoldsEveryKeyAtItsDefault) {
  const std::string path = QUORVEL_SERVER_EXAMPLE_CONFIG;
  const std::string text = readAll(path);
  // Stops with the path when the example could not be read, which is clearer than the mismatch of
  // settings that would follow.
  ASSERT_FALSE(text.empty()) << path;
  auto got = ParseConfigFile(text, path);
  ASSERT_TRUE(got) << got.error().text();
  ServiceOptions want;
  want.Database = "/var/lib/quorvel-server/state.db";
  EXPECT_EQ(*got, want);
  // The record cannot tell a key left out from a key written at its default, as both give the same
  // value. So the text is parsed a second time as plain TOML and each dotted key is looked up in
  // the tree.
  const toml::table example = toml::parse(text, path);
  for (const auto& key : ConfigFileKeys()) {
    EXPECT_TRUE(example.at_path(key)) << key << " is missing from " << path;
  }
}

// A file with only a comment in it is valid TOML with no tables, so it has to load without a fault
// and leave the whole record as built in.
TEST(ConfigFileTest, AnEmptyFileGivesTheDefaults) {
  auto got = ParseConfigFile("# nothing set\n", "server.toml");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, ServiceOptions{});
}

// Each fault names the file, its line (and column), the key and the reason.
TEST(ConfigFileTest, FaultsNameTheirPlace) {
  // The place is compared as a prefix and the reason is searched for anywhere in the message, so a
  // case can pin down as much of the text as matters to it.
  struct Case {
    std::string text;
    std::string where;  // "server.toml:LINE:" or "server.toml:LINE:COLUMN:"
    std::string reason;
  };
  // A fault in a value points at the value: "stream_budget = " is 16 characters long, so its
  // column is 17. An unknown key points at the key itself, hence column 1 for "adress". Cases that
  // end after the line number leave the column open.
  for (const auto& c : std::vector<Case>{
           {"[listen]\nthreads = 2\nadress = \"0.0.0.0:1\"\n", "server.toml:3:1:", "listen.adress: unknown key"},
           {"# settings\n\n[lisen]\naddress = \"0.0.0.0:1\"\n", "server.toml:3:", "unknown table [lisen]"},
           {"threads = 2\n", "server.toml:1:1:", "threads: unknown key"},
           {"listen = \"127.0.0.1:80\"\n", "server.toml:1:", "listen: expected a table, not a string"},
           {"[limits]\nstream_budget = true\n", "server.toml:2:17:",
            "limits.stream_budget: expected a size such as \"16M\" or a number of bytes, not a boolean"},
           {"[limits]\n\nstream_budget = \"16Q\"\n",
            "server.toml:3:17:", "limits.stream_budget: \"16Q\" is not a size"},
           {"[limits]\nstream_budget = 0\n", "server.toml:2:", "limits.stream_budget: 0 is not a size"},
           {"[tokens]\nlifetime = \"soon\"\n", "server.toml:2:", "tokens.lifetime: \"soon\" is not a duration"},
           {"[tokens]\nlifetime = \"1s\"\n", "server.toml:2:", "tokens.lifetime: \"1s\" is too short: at least 2s"},
           {"[clients]\ntimeout = -5\n", "server.toml:2:", "clients.timeout: -5 is not a duration"},
           {"[clients]\nheartbeat_interval = \"0s\"\n",
            "server.toml:2:", "clients.heartbeat_interval: \"0s\" is too short: must be more than 0"},
           {"[clients]\ntimeout = 1.5\n", "server.toml:2:",
            "expected a duration such as \"90s\" or a number of seconds, not a floating-point number"},
           {"[listen]\naddress = \"0.0.0.0:70000\"\n",
            "server.toml:2:11:", "listen.address: \"0.0.0.0:70000\": port: expected a whole number from 0 to 65535"},
           {"[listen]\naddress = \"localhost:80\"\n", "server.toml:2:", "\"localhost\" is not an IP address"},
           {"[public]\nfixed_ports = \"0-100\"\n",
            "server.toml:2:", "public.fixed_ports: \"0-100\" is not a port range"},
           {"[public]\nrandom_ports = [20000, 29999]\n", "server.toml:2:", "expected \"FIRST-LAST\", not an array"},
           {"[listen]\nthreads = 0\n", "server.toml:2:", "listen.threads: 0 is out of range: expected 1 to 64"},
           {"[listen]\nthreads = \"2\"\n", "server.toml:2:", "listen.threads: expected a whole number, not a string"},
           {"[demo]\nplan = \"gold\"\n", "server.toml:2:", "demo.plan: \"gold\" is not a plan"},
           {"[demo]\npassword = \"\"\n", "server.toml:2:", "demo.password: must not be empty"},
           {"[log]\nenabled = \"no\"\n", "server.toml:2:", "log.enabled: expected true or false, not a string"},
           {"[log]\nformat = \"xml\"\n", "server.toml:2:", "log.format: \"xml\": expected text or json"},
           {"[metrics]\naddress = \"localhost:9470\"\n", "server.toml:2:", "\"localhost\" is not an IP address"},
           {"[listen]\naddress = \n", "server.toml:2:", ""},
           {"[listen]\nthreads = 1\n[listen]\n", "server.toml:3:", "listen"},
       }) {
    auto got = ParseConfigFile(c.text, "server.toml");
    ASSERT_FALSE(got) << c.text;
    const std::string& e = got.error().text();
    EXPECT_TRUE(e.starts_with(c.where)) << c.text << "gave: " << e;
    // An empty reason is found in any string, so the case with a missing value checks only the
    // place and leaves the wording free.
    EXPECT_NE(e.find(c.reason), std::string::npos) << c.text << "gave: " << e;
  }
}

// Every fault of a file is reported, in the order of the file (the keys of
// a table are kept sorted, not in their order).
TEST(ConfigFileTest, EveryFaultIsReportedInFileOrder) {
  // "grace" sorts before "lifetime", so reporting in the table's sorted order would swap the first
  // two lines. The columns follow from the text: "lifetime = " is 11 characters, so its value is
  // at 12; "grace = " is 8, so 9; the name in "[bogus]" starts at 2.
  auto got = ParseConfigFile("[tokens]\nlifetime = \"x\"\ngrace = \"y\"\n[bogus]\n", "/etc/q/server.toml");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "/etc/q/server.toml:2:12: tokens.lifetime: \"x\" is not a duration (such as 90s, 15m, 2h or 1500ms)\n"
            "/etc/q/server.toml:3:9: tokens.grace: \"y\" is not a duration (such as 90s, 15m, 2h or 1500ms)\n"
            "/etc/q/server.toml:4:2: unknown table [bogus]");
}

TEST(ConfigFileTest, ARelativeUsersFileIsTakenFromTheFilesFolder) {
  const std::string relative = "[users]\nfile = \"users.toml\"\n";
  EXPECT_EQ(ParseConfigFile(relative, "/etc/quorvel-server/server.toml")->UsersFile, "/etc/quorvel-server/users.toml");
  // With no folder in the configuration file's own path there is nothing to put in front, and the
  // name stays as written.
  EXPECT_EQ(ParseConfigFile(relative, "server.toml")->UsersFile, "users.toml");
  EXPECT_EQ(ParseConfigFile("[users]\nfile = \"/srv/u.toml\"\n", "/etc/q/server.toml")->UsersFile, "/srv/u.toml");
  // An empty name stays empty. Joined to the folder it would become "/etc/q/", which no longer
  // reads as unset.
  EXPECT_EQ(ParseConfigFile("[users]\nfile = \"\"\n", "/etc/q/server.toml")->UsersFile, "");
}

TEST(ConfigFileTest, OnlyAPrivateRegularFileIsRead) {
  TempDir dir;
  const std::string text = "[tokens]\nlifetime = \"10m\"\n";
  // Reading by everyone or writing by the group is accepted: 0640 and 0664 both pass. What is
  // refused is the write bit for others, as the 0666 file below shows.
  for (mode_t mode : {0600, 0640, 0664}) {
    auto got = LoadConfigFile(dir.write("ok.toml", text, mode));
    ASSERT_TRUE(got) << std::oct << mode << ": " << got.error().text();
    EXPECT_EQ(got->TokenLifetime, 10min);
  }
  const std::string open = dir.write("open.toml", text, 0666);
  auto got = LoadConfigFile(open);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), open +
                                    ": every user may write this file (mode 0666); make it writable by its owner "
                                    "only (chmod o-w " +
                                    open + ")");

  // A FIFO is refused, not waited on; so is a folder.
  const std::string fifo = dir.path + "/fifo.toml";
  // Opening a FIFO for reading in the ordinary way blocks until something opens it for writing,
  // and nothing here does. A loader that did so would hang this test rather than fail it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(LoadConfigFile(fifo).error().text(), fifo + ": not a regular file");
  EXPECT_EQ(LoadConfigFile(dir.path).error().text(), dir.path + ": not a regular file");
  EXPECT_EQ(LoadConfigFile(dir.path + "/none.toml").error().text(), dir.path + "/none.toml: No such file or directory");
}

// Flags win over the file wherever they stand; the file wins over the
// defaults; calling again re-reads the file.
TEST(ConfigFileTest, FlagsOverrideTheFile) {
  TempDir dir;
  // The file sets the log on and a lifetime of 10m, both against the flags below, so each override
  // shows. The grace and the budget have no flag and have to come through from the file.
  const std::string path = dir.write("server.toml",
                                     "[tokens]\nlifetime = \"10m\"\ngrace = \"45s\"\n"
                                     "[limits]\nstream_budget = \"1M\"\n[log]\nenabled = true\n");
  // The same settings in three spellings: flags before --config, flags after it, and the
  // "--flag=value" form. The first would fail if the file were simply applied over the flags at
  // the point where --config is met.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--token-lifetime", "5m", "--quiet", "--config", path},
           {"--config", path, "--token-lifetime", "5m", "--quiet"},
           {"--token-lifetime=5m", "--config=" + path, "--quiet"},
       }) {
    auto cl = ParseCommandLine(args);
    ASSERT_TRUE(cl) << cl.error().text();
    EXPECT_EQ(cl->ConfigFile, path);
    EXPECT_EQ(cl->Service.TokenLifetime, 5min);     // the flag
    EXPECT_EQ(cl->Service.TokenGrace, 45s);         // the file
    EXPECT_EQ(cl->Service.StreamBudget, 1u << 20);  // the file
    // Set neither by a flag nor by the file, so the built-in value has to remain.
    EXPECT_EQ(cl->Service.ReauthLead, 2min);        // the default
    EXPECT_FALSE(cl->Service.Log);                  // the flag
  }

  // The new text has no grace. The 2min expected below is the default, not the 45s read earlier,
  // so each parse starts afresh and carries nothing over.
  dir.write("server.toml", "[tokens]\nlifetime = \"20m\"\n");
  auto again = ParseCommandLine({"--config", path});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->Service.TokenLifetime, 20min);
  EXPECT_EQ(again->Service.TokenGrace, 2min);

  // A bad flag is a fault even when the file is bad too; the file's fault
  // is reported as it is.
  dir.write("server.toml", "[tokens]\nlifetime = \"soon\"\n");
  auto bad = ParseCommandLine({"--config", path, "--bogus"});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("--bogus"), std::string::npos) << bad.error().text();
  // The flag would replace the lifetime anyway, yet the bad value in the file is still a fault:
  // the file has to be valid by itself.
  bad = ParseCommandLine({"--config", path, "--token-lifetime", "5m"});
  ASSERT_FALSE(bad);
  // rfind with position 0 can match only at the start, so this is a test for a prefix: the message
  // has to begin with the file's path and the place.
  EXPECT_EQ(bad.error().text().rfind(path + ":2:12: tokens.lifetime:", 0), 0u) << bad.error().text();
  // Two files, an empty name and a missing value are each refused, rather than one being picked or
  // the defaults being used.
  EXPECT_FALSE(ParseCommandLine({"--config", path, "--config", path + ".other"}));
  EXPECT_FALSE(ParseCommandLine({"--config", ""}));
  EXPECT_FALSE(ParseCommandLine({"--config"}));
}

// The program started from a file: the settings and the relative users file
// are taken from it; a bad file stops the start with status 2 and the place.
TEST(ConfigFileTest, TheProgramStartsFromAFile) {
  TempDir dir;
  dir.write("users.toml", usersTOML({}));
  const std::string path = dir.write("server.toml",
                                     "[listen]\naddress = \"127.0.0.1:47800\"\n"
                                     "[users]\nfile = \"users.toml\"\n[tokens]\nlifetime = \"10m\"\n");
  {
    // Port 0 has the system choose a free port, so the 47800 in the file is never bound. The
    // listening port reported below must therefore differ from it, which shows the flag winning in
    // the running program too.
    ServerProcess p({"--config", path, "--listen", "127.0.0.1:0", "--quiet"});
    const auto& start = p.started();
    ASSERT_TRUE(start.is_object()) << p.log();
    // The 10m of the file, given in seconds.
    EXPECT_EQ(start["token_lifetime_seconds"], 600);
    EXPECT_FALSE(start.contains("demo_user"));
    EXPECT_NE(start["listen_port"], 47800);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(15s), 0);
  }
  dir.write("server.toml", "[listen]\naddress = \"127.0.0.1:0\"\n[limits]\nstream_budget = \"16Q\"\n");
  {
    // The program is expected to end by itself, so the test waits for its exit status and asks for
    // no start line.
    ServerProcess p({"--config", path});
    EXPECT_EQ(p.wait(15s), 2);
    EXPECT_NE(p.log().find("quorvel-server: " + path + ":4:17: limits.stream_budget: \"16Q\" is not a size"),
              std::string::npos)
        << p.log();
  }
  ::chmod(path.c_str(), 0646);
  {
    // The file still holds the faulty size from the step before, but what the log must name now is
    // the mode that lets every user write it.
    ServerProcess p({"--config", path});
    EXPECT_EQ(p.wait(15s), 2);
    EXPECT_NE(p.log().find("every user may write this file"), std::string::npos) << p.log();
  }
}

}  // namespace
}  // namespace test
}  // namespace quorvel::server

namespace quorvel::server::test {
namespace {

// SIGHUP reads the file again: new limits serve new connections, a file
// with a fault is refused whole while the service goes on, and settings
// only a restart changes are said to wait for it.
TEST(ConfigReloadTest, SIGHUPAppliesNewLimitsAndRefusesAFaultyFile) {
  TempDir dir;
  dir.write("users.toml", usersTOML({}));
  const std::string path =
      dir.write("server.toml", "[users]\nfile = \"users.toml\"\n[limits]\nconnections_per_address = 3\n");
  // Runs without --quiet, because the steps below follow the reloads through the log.
  ServerProcess p({"--config", path, "--listen", "127.0.0.1:0"});
  ASSERT_TRUE(p.started().is_object()) << p.log();
  // "Connection: close" has the server end the connection after its answer, so a request does not
  // go on taking up one of the slots this test counts.
  const std::string request = "GET /api/auth/csrf HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // An address of its own within the loopback network, so the count for it holds just the
  // connections this test makes on purpose.
  constexpr const char* from = "127.0.0.7";
  std::vector<std::unique_ptr<TcpConn>> held;
  // Three open connections fill the cap of 3. They are held to the end of the test, so each later
  // request comes on top of them.
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<TcpConn>(p.port(), 10s, from));
  // A fourth connection from the address is closed at once.
  EXPECT_TRUE(eventually([&] { return rawHTTP(p.port(), request, 5s, from).status == 0; })) << p.log();

  dir.write("server.toml", "[users]\nfile = \"users.toml\"\n[limits]\nconnections_per_address = 6\n");
  p.signal(SIGHUP);
  // The signal is handled some time after it is sent, so the request has to wait for this line;
  // sent earlier it could still meet the old cap.
  EXPECT_TRUE(eventually([&] { return p.log().find("settings reloaded") != std::string::npos; })) << p.log();
  // The three held connections and this one make 4, within the new cap of 6, where the cap of 3
  // had turned it away.
  EXPECT_EQ(rawHTTP(p.port(), request, 5s, from).status, 200);

  dir.write(
      "server.toml",
      "[users]\nfile = \"users.toml\"\n[limits]\nconnections_per_adress = 1\n[listen]\naddress = \"127.0.0.1:1\"\n");
  p.signal(SIGHUP);
  EXPECT_TRUE(eventually([&] { return p.log().find("reload refused") != std::string::npos; })) << p.log();
  EXPECT_NE(p.log().find(path + ":4:1: limits.connections_per_adress: unknown key"), std::string::npos) << p.log();
  // Answered on the port the program started with, so neither the refused file nor its new address
  // has disturbed the service.
  EXPECT_EQ(rawHTTP(p.port(), request, 5s, from).status, 200);

  dir.write("server.toml", "[users]\nfile = \"users.toml\"\n[listen]\nthreads = 3\n");
  p.signal(SIGHUP);
  // Waits for text that only this reload can write. "settings reloaded" is in the log since the
  // first reload and would be found at once.
  EXPECT_TRUE(eventually([&] { return p.log().find("(listen.threads: at the next start)") != std::string::npos; }))
      << p.log();
  // Back to the default cap of 64: the held connections and more fit.
  EXPECT_EQ(rawHTTP(p.port(), request, 5s, from).status, 200);
  EXPECT_TRUE(p.running());
}

// A reload names every setting it changed, by its key, marking the start-up
// ones, and keeps those as started (the port, the text form of the log, the range
// new publications draw their ports from), while the rest (the token
// lifetime) applies; a reload that changes no start-up setting marks none.
TEST(ConfigReloadTest, StartupSettingsAreNamedAndKeptTheRestApplies) {
  TempFile users(usersTOML({}));
  ServiceOptions o = testOptions();
  o.UsersFile = users.path;
  o.Log = true;
  // The capture has to begin before the service starts and logs to stderr. It lasts until
  // GetCapturedStderr, which ends it and hands over the text.
  testing::internal::CaptureStderr();
  auto svc = startService(o);
  const std::uint16_t port = svc->port();

  // Five start-up settings and one live one are changed in a single record, so one reload shows
  // both treatments side by side.
  ServiceOptions next = o;
  next.ListenPort = 1;
  next.PublicHost = "relay.example";
  next.RandomPorts = PortRange{30000, 30099};
  next.LoginHashThreads = 2;
  next.LogForm = ServiceOptions::LogFormat::JSON;
  next.TokenLifetime = 5min;
  ASSERT_TRUE(svc->Reload(next));
  {
    // The client signs in and registers after the reload, and the block closes its connection at
    // the end, which lets the wait below see the count of relays fall to zero.
    WsClient c;
    ASSERT_TRUE(c.connect(svc->port()));
    ASSERT_EQ(c.auth(relayToken(*signIn(*svc, kStandardEmail, "standard-pass"))), "auth_ok");
    auto registered = c.registerRelay("tcp_udp", 9, 0);
    ASSERT_TRUE(registered && controlType(registered->data) == "relay_registered");
    const int drawn = std::stoi(payloadField(registered->data, "public_port"));
    // The new range, 30000-30099, does not overlap 20000-29999, so a port drawn from the reloaded
    // range would fail here.
    EXPECT_GE(drawn, 20000);
    EXPECT_LE(drawn, 29999);
  }
  // Its end is logged too, within the captured lines.
  EXPECT_TRUE(eventually([&] { return statsOf(*svc).RelayConnections == 0; }));
  std::string log = testing::internal::GetCapturedStderr();
  // The names come in the order of the tables, not the order of the assignments above, and the
  // live tokens.lifetime is missing from the list in brackets. The match runs to the end of the
  // line, so a further name would break it.
  EXPECT_NE(log.find("Z reload: changed listen.address, public.host, public.random_ports, tokens.lifetime, "
                     "logins.hash_threads, log.format (listen.address, public.host, public.random_ports, "
                     "logins.hash_threads, log.format: at the next start)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Z settings reloaded\n"), std::string::npos) << log;
  EXPECT_EQ(svc->port(), port);
  // The start line is built from the settings now in force: 300 seconds is the new 5min, while the
  // host is still the one from the start.
  auto start = nlohmann::json::parse(svc->startLine());
  EXPECT_EQ(start["token_lifetime_seconds"], 300);
  EXPECT_EQ(start["public_host"], "127.0.0.1");

  // Copied from the record last given, not from the one the service started with. The waiting
  // start-up settings are thus the same as in the reload before and must not be reported again,
  // though they differ from what is running.
  ServiceOptions liveOnly = next;
  liveOnly.TokenLifetime = 7min;
  liveOnly.MaxConnectionsPerAddress = 3;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(svc->Reload(liveOnly));
  log = testing::internal::GetCapturedStderr();
  // The newline straight after the last name shows that no "at the next start" note follows.
  EXPECT_NE(log.find("Z reload: changed tokens.lifetime, limits.connections_per_address\n"), std::string::npos) << log;
  EXPECT_NE(log.find("settings reloaded"), std::string::npos) << log;
  EXPECT_EQ(nlohmann::json::parse(svc->startLine())["token_lifetime_seconds"], 420);
}

}  // namespace
}  // namespace quorvel::server::test

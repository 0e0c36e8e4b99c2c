// The server's lasting state and the operator's commands, against the real
// program: users added, changed and removed by commands while the server
// runs, sessions and relay tokens that outlive a restart, schema upgrades
// and refusals, the online backup, and secrets that never reach the disk
// in the clear.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "accountclient/api_error.h"
#include "harness.h"
#include "passwords.h"
#include "program.h"
#include "sqlite_store.h"
#include "ws_client.h"

namespace quorvel::server::test {
namespace {

// A private folder, removed with its files.
struct TempDir {
  // mkdtemp fills in the X's in place, so the template must be a writable array. It returns a
  // pointer to that same array, and path copies the text before the array goes out of scope.
  TempDir() {
    char tmpl[] = "/tmp/quorvel-store-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  // Reads the folder's entries instead of a list of known names, so the "-wal" and "-shm" files
  // SQLite puts beside a database go too. rmdir needs an empty folder. Tests declare their TempDir
  // before any server process, so it is destroyed after them.
  ~TempDir() {
    if (DIR* d = ::opendir(path.c_str())) {
      while (dirent* e = ::readdir(d)) {
        // Skips "." and "..". A file whose own name starts with a dot would be skipped as well and
        // would keep rmdir from removing the folder, as would a subfolder.
        if (e->d_name[0] != '.') ::unlink((path + "/" + e->d_name).c_str());
      }
      ::closedir(d);
    }
    ::rmdir(path.c_str());
  }
  // Builds a name and creates nothing; the "absent.db" case depends on that.
  std::string file(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

// A file that cannot be opened reads as an empty string, not as a failure. Callers can therefore
// add a "-wal" file that may not exist, but must check for emptiness where it matters.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The server on a database, quiet unless `log`; on `port` when given.
std::vector<std::string> serverArgs(const std::string& db, std::uint16_t port = 0) {
  // Port 0 lets the system choose a free port, which the test then asks the process for. The
  // fixed-port range is the one most "user add" calls here pass, so the ports those commands hand
  // out lie within the server's own range.
  return {"--listen", "127.0.0.1:" + std::to_string(port), "--database", db, "--quiet", "--fixed-ports", "45000-45099"};
}

// An account client of the server; the limit of its requests is generous,
// as a login hashes (slow in sanitizer builds).
std::shared_ptr<accountclient::Client> newClient(ServerProcess& srv, std::chrono::milliseconds limit = 20s) {
  // A test calls this again whenever it needs a client that has not signed in, apart from one that
  // already holds a session.
  return accountclient::Client::New(srv.accountBaseURL(), limit).value();
}

// An error that is no API answer, such as a broken connection, yields its full text. A comparison
// with an expected code then fails and prints what really happened.
std::string errorCode(const Err& e) {
  auto api = accountclient::asAPIError(e);
  return api ? api->Code : e.text();
}

// The answer of the relay to "auth" with `token`.
std::string relayAuth(ServerProcess& srv, const std::string& token) {
  // Opens a new connection for each question, so the answer reflects what the server holds about
  // the token at that moment. "no connection" equals neither "auth_ok" nor "auth_error", so a
  // failed connect cannot pass for a refusal.
  WsClient ws;
  if (!ws.connect(srv.port())) return "no connection";
  return ws.auth(token);
}

// One server process stays up through the whole test while separate commands change the same
// database, so each effect has to reach it through the file. The address is written in three
// letter cases on the way, and all must mean the same user.
TEST(ProgramStoreTest, CommandsChangeUsersWhileTheServerRuns) {
  TempDir dir;
  const std::string db = dir.file("state.db");
  auto added = runCommand({"--database", db, "--fixed-ports", "45000-45099", "user", "add", "Alice@Example.test",
                           "--plan", "standard", "--name", "Alice A."},
                          "first-pass\n");
  // The standard plan gives two ports, taken from the low end of the range: 45000 and 45001.
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_NE(added.out.find("45000,45001"), std::string::npos) << added.out;

  ServerProcess srv(serverArgs(db));
  ASSERT_FALSE(srv.started().is_null()) << srv.log();
  EXPECT_EQ(srv.started()["users"], 1);
  auto alice = newClient(srv);
  auto login = alice->Login(Context::background(), "alice@example.test", "first-pass", "");
  ASSERT_TRUE(login) << login.error().text();
  EXPECT_EQ(login->User.DisplayName, "Alice A.");
  auto sub = alice->Subscription(Context::background());
  ASSERT_TRUE(sub);
  ASSERT_EQ(sub->FixedPorts.size(), 2u);
  const std::string token = relayToken(*alice);
  EXPECT_EQ(relayAuth(srv, token), "auth_ok");

  // A plan change shows at the next fetch; the ports held are kept.
  ASSERT_EQ(runCommand({"--database", db, "--fixed-ports", "45000-45099", "user", "plan", "alice@example.test", "pro"})
                .status,
            0);
  // The same client and session as before, without a new login, so the new plan must have been
  // read from the database.
  sub = alice->Subscription(Context::background());
  ASSERT_TRUE(sub) << sub.error().text();
  ASSERT_TRUE(sub->Plan);
  EXPECT_EQ(sub->Plan->Key, "relay_pro");
  // Standard gave two ports and pro gives three: 45000 and 45001 stay in their places and one more
  // is added behind them.
  ASSERT_EQ(sub->FixedPorts.size(), 3u);
  EXPECT_EQ(sub->FixedPorts[0].Port, 45000);
  EXPECT_EQ(sub->FixedPorts[1].Port, 45001);

  // A new password ends what the old one opened, at once. (The command
  // finds the database through the service's config file.)
  const std::string config = dir.file("server.toml");
  // The unnamed stream is destroyed at the end of this statement, which writes out and closes the
  // file before the command reads it.
  std::ofstream(config) << "[users]\ndatabase = \"" << db << "\"\n";
  auto changed = runCommand({"--config", config, "user", "passwd", "ALICE@example.test"}, "second-pass\n");
  ASSERT_EQ(changed.status, 0) << changed.err;
  // This client still presents the session it opened with the first password, so the refusal shows
  // that the session itself has ended, not just that the old password stopped working.
  auto me = alice->Me(Context::background());
  ASSERT_FALSE(me);
  EXPECT_EQ(errorCode(me.error()), "unauthorized");
  EXPECT_EQ(relayAuth(srv, token), "auth_error");
  auto other = newClient(srv);
  auto old = other->Login(Context::background(), "alice@example.test", "first-pass", "");
  ASSERT_FALSE(old);
  EXPECT_EQ(errorCode(old.error()), "bad_credentials");
  // Signing in afresh and fetching token2 gives the removal below a live session and a live token
  // to end.
  ASSERT_TRUE(other->Login(Context::background(), "alice@example.test", "second-pass", ""));
  const std::string token2 = relayToken(*other);

  // A removed user's session and token stop working, and it cannot sign in.
  auto removed = runCommand({"--database", db, "user", "remove", "alice@example.test"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  me = other->Me(Context::background());
  ASSERT_FALSE(me);
  EXPECT_EQ(errorCode(me.error()), "unauthorized");
  EXPECT_EQ(relayAuth(srv, token2), "auth_error");
  auto gone = newClient(srv)->Login(Context::background(), "alice@example.test", "second-pass", "");
  ASSERT_FALSE(gone);
  // The same code as for a wrong password above, so the answer does not tell whether the address
  // has an account.
  EXPECT_EQ(errorCode(gone.error()), "bad_credentials");

  srv.signal(SIGTERM);
  EXPECT_EQ(srv.wait(15s), 0);
}

TEST(ProgramStoreTest, SessionAndRelayTokenOutliveARestartAndNoSecretIsStoredInTheClear) {
  TempDir dir;
  const std::string db = dir.file("state.db");
  const std::string password = "restart-pass-7f3a";
  ASSERT_EQ(runCommand({"--database", db, "--fixed-ports", "45000-45099", "user", "add", "bob@example.test", "--plan",
                        "standard"},
                       password + "\n")
                .status,
            0);

  // These outlive the first server: its port, the two secrets it issued and the signed-in client
  // are all used against the second one.
  std::uint16_t port = 0;
  std::string token, cookie;
  auto bob = std::shared_ptr<accountclient::Client>();
  {
    ServerProcess first(serverArgs(db));
    ASSERT_FALSE(first.started().is_null()) << first.log();
    // The client was built with the first server's address, so the second server has to listen on
    // this port for the same client to reach it.
    port = first.port();
    bob = newClient(first);
    ASSERT_TRUE(bob->Login(Context::background(), "bob@example.test", password, ""));
    token = relayToken(*bob);
    cookie = bob->SessionToken().value_or("");
    ASSERT_FALSE(cookie.empty());
    first.signal(SIGTERM);
    // The first process must be gone before its files are read and before the second one takes
    // over the port and the database.
    ASSERT_EQ(first.wait(15s), 0);
  }

  // What reached the disk: digests, never the cookie, the token or the
  // password; nor does the user list show a hash.
  std::string files = readAll(db) + readAll(db + "-wal");
  // Without this check, an unreadable database would give an empty string and every search below
  // would pass. The "-wal" file is searched too, since recent writes may sit there and not yet in
  // the main file.
  ASSERT_FALSE(files.empty());
  for (const std::string& secret : {token, cookie, password}) {
    EXPECT_EQ(files.find(secret), std::string::npos) << "found in the database: " << secret;
  }
  auto list = runCommand({"--database", db, "user", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  // The whole output is compared: address, plan, ports and status separated by tabs, one line for
  // the one user.
  EXPECT_EQ(list.out, "bob@example.test\tstandard\t45000,45001\tactive\n");
  EXPECT_EQ(list.out.find("$scrypt$"), std::string::npos);

  // The same address again: the signed-in client goes on as it was.
  ServerProcess second(serverArgs(db, port));
  ASSERT_FALSE(second.started().is_null()) << second.log();
  auto me = bob->Me(Context::background());
  ASSERT_TRUE(me) << me.error().text();
  EXPECT_EQ(me->User.Email, "bob@example.test");
  EXPECT_FALSE(relayToken(*bob).empty());  // the CSRF token outlived it too

  EchoServer echo;
  // Uses the token from before the restart and asks for the second of bob's two ports, 45001, so
  // the token's claim to a fixed port is tested along with its validity.
  Publication pub(second.accountBaseURL(), second.relayURL(), token, echo.port(), "tcp_only", 45001);
  ASSERT_TRUE(pub.waitStarted()) << pub.endCode();
  TcpConn conn(45001);
  ASSERT_TRUE(conn.sendAll("after the restart"));
  // 17 is the length of "after the restart"; the echo server sends back exactly what it was given.
  EXPECT_EQ(conn.recvN(17), "after the restart");
  pub.stop();

  // Signing out ends the stored session for good.
  ASSERT_TRUE(bob->Logout(Context::background()));
  // A new client presents the saved cookie, so the result does not depend on what bob's client
  // forgets when it logs out. The refusal has to come from the server.
  auto again = accountclient::Client::New(second.accountBaseURL(), 10s).value();
  ASSERT_TRUE(again->RestoreSessionToken(cookie));
  auto after = again->Me(Context::background());
  ASSERT_FALSE(after);
  EXPECT_EQ(errorCode(after.error()), "unauthorized");
}

// Opens `path` with SQLite directly, runs `sql`, and closes it.
void sqlite(const std::string& path, const std::string& sql) {
  // sqlite3_open creates a missing file, which is how the tests below make their databases. An
  // ASSERT that fails here leaves this helper, not the calling test, which goes on.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* msg = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
  EXPECT_EQ(rc, SQLITE_OK) << (msg ? msg : "") << "\n" << sql;
  // sqlite3_free accepts null, so the success case, where no message was set, needs no branch.
  sqlite3_free(msg);
  sqlite3_close(db);
}

std::int64_t pragma(const std::string& path, const std::string& name) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* st = nullptr;
  std::int64_t v = -1;
  if (sqlite3_prepare_v2(db, ("PRAGMA " + name).c_str(), -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    v = sqlite3_column_int64(st, 0);
  }
  // The statement must be finalized before the close, or sqlite3_close reports the database busy
  // and keeps it open. Finalizing null does nothing.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return v;
}

// The first schema, as the first release wrote it: users and fixed ports.
std::string versionOneSchema() {
  // Kept apart from the store's current schema on purpose: it has to stay as it is when the schema
  // moves on, or the upgrade would no longer be tested from a true version 1 file. It ends with a
  // complete statement, so callers can append more SQL.
  return R"sql(
CREATE TABLE users (
  account_id      TEXT PRIMARY KEY,
  email           TEXT NOT NULL UNIQUE COLLATE NOCASE,
  display_name    TEXT NOT NULL,
  password_hash   TEXT NOT NULL,
  plan            TEXT NOT NULL,
  status          TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'inactive')),
  reason          TEXT NOT NULL DEFAULT '',
  effective_until TEXT NOT NULL DEFAULT ''
) STRICT;
CREATE TABLE fixed_ports (
  port       INTEGER PRIMARY KEY CHECK (port BETWEEN 1 AND 65535),
  account_id TEXT NOT NULL REFERENCES users (account_id) ON DELETE CASCADE,
  position   INTEGER NOT NULL,
  UNIQUE (account_id, position)
) STRICT;
PRAGMA application_id = )sql" +
         std::to_string(kSqliteApplicationID) + ";\nPRAGMA user_version = 1;\n";
}

// Covers both outcomes of opening an existing file: a version 1 database is upgraded with its
// users and ports intact, while files with a newer version or another owner are refused and left
// byte for byte as they were.
TEST(ProgramStoreTest, AnOlderSchemaIsUpgradedAndNewerOrForeignFilesAreRefused) {
  TempDir dir;
  const std::string old = dir.file("v1.db");
  const std::string hash = HashPassword("v1-pass").value();
  const std::string id = AccountIDForEmail("carol@example.test");
  // The values are pasted into the SQL as they are, so none of them may contain a single quote.
  sqlite(old, versionOneSchema() +
                  "INSERT INTO users (account_id, email, display_name, password_hash, plan) VALUES ('" + id +
                  "', 'carol@example.test', 'Carol', '" + hash +
                  "', 'standard');\n"
                  "INSERT INTO fixed_ports VALUES (45010, '" +
                  id + "', 0), (45011, '" + id + "', 1);\n");
  // Stops the test once the newest schema passes 2. The log text and the user_version expected
  // below are tied to that number and have to change with it.
  ASSERT_EQ(SqliteStore::SchemaVersion(), 2) << "add a case for the schema before the newest one";

  {
    ServerProcess srv({"--listen", "127.0.0.1:0", "--database", old});
    ASSERT_FALSE(srv.started().is_null()) << srv.log();
    EXPECT_NE(srv.log().find("schema upgraded from version 1 to 2"), std::string::npos) << srv.log();
    auto carol = newClient(srv);
    // Version 1 has tables for users and fixed ports only, so this login and the relay token below
    // need the storage for sessions and tokens that the upgrade brings.
    ASSERT_TRUE(carol->Login(Context::background(), "carol@example.test", "v1-pass", ""));
    auto sub = carol->Subscription(Context::background());
    ASSERT_TRUE(sub);
    ASSERT_EQ(sub->FixedPorts.size(), 2u);
    // The order follows the position column: 45010 was inserted at position 0 and 45011 at
    // position 1.
    EXPECT_EQ(sub->FixedPorts[0].Port, 45010);
    EXPECT_EQ(sub->FixedPorts[1].Port, 45011);
    EXPECT_FALSE(relayToken(*carol).empty());
  }
  EXPECT_EQ(pragma(old, "user_version"), 2);

  struct Case {
    std::string name, setup, error;
  };
  const std::vector<Case> cases = {
      {"newer", versionOneSchema() + "PRAGMA user_version = 7;", "schema version 7 is newer"},
      {"foreign", "CREATE TABLE notes (body TEXT);", "not a quorvel-server database"},
      {"other program", "PRAGMA application_id = 42;", "not a quorvel-server database"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.file(c.name + ".db");
    sqlite(path, c.setup);
    // Compared again after both the server and a command have refused the file. The checks must
    // therefore come before any write, even a change of journal mode, which SQLite records in the
    // file's header.
    const std::string before = readAll(path);
    ServerProcess srv({"--listen", "127.0.0.1:0", "--database", path});
    // No signal is sent: the server has to give up by itself, with status 1.
    EXPECT_EQ(srv.wait(30s), 1) << c.name;
    EXPECT_NE(srv.log().find(c.error), std::string::npos) << c.name << ": " << srv.log();
    EXPECT_NE(srv.log().find(path), std::string::npos) << c.name << ": " << srv.log();
    auto list = runCommand({"--database", path, "user", "list"});
    EXPECT_EQ(list.status, 1) << c.name;
    EXPECT_NE(list.err.find(c.error), std::string::npos) << c.name << ": " << list.err;
    EXPECT_EQ(readAll(path), before) << c.name << ": the file was changed";
  }
  // Not a database at all.
  const std::string text = dir.file("notes.txt");
  std::ofstream(text) << "just some notes, long enough to fill a database header and then some more text\n";
  auto list = runCommand({"--database", text, "user", "list"});
  EXPECT_EQ(list.status, 1);
  EXPECT_NE(list.err.find(text), std::string::npos) << list.err;
}

TEST(ProgramStoreTest, BackupWhileTheServerRunsOpensWithTheSameUsers) {
  TempDir dir;
  const std::string db = dir.file("state.db");
  for (const char* email : {"dave@example.test", "erin@example.test"}) {
    ASSERT_EQ(runCommand({"--database", db, "user", "add", email, "--plan", "standard"}, "backup-pass\n").status, 0);
  }
  ServerProcess srv(serverArgs(db));
  ASSERT_FALSE(srv.started().is_null()) << srv.log();
  // A write the server has made and not yet folded into the main file.
  auto dave = newClient(srv);
  ASSERT_TRUE(dave->Login(Context::background(), "dave@example.test", "backup-pass", ""));

  const std::string copy = dir.file("copy.db");
  auto backup = runCommand({"--database", db, "backup", copy});
  ASSERT_EQ(backup.status, 0) << backup.err;
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  // The copy holds the same password hashes as the original, so only its owner may read or write
  // it. The mask leaves just the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto original = runCommand({"--database", db, "user", "list"});
  // Listing the users makes the program open the copy as a database of its own, which a torn or
  // partial copy would not survive.
  auto copied = runCommand({"--database", copy, "user", "list"});
  ASSERT_EQ(copied.status, 0) << copied.err;
  EXPECT_EQ(copied.out, original.out);
  // Guards against two lists that agree because both are empty.
  EXPECT_NE(copied.out.find("erin@example.test"), std::string::npos);

  // Never over an existing file.
  const std::string before = readAll(copy);
  auto again = runCommand({"--database", db, "backup", copy});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find(copy), std::string::npos) << again.err;
  EXPECT_EQ(readAll(copy), before);
  EXPECT_TRUE(dave->Me(Context::background()));  // the server went on meanwhile
}

// Runs a table of refused commands and checks the exit status and the words on standard error.
// Status 2 marks a mistake in the command line or the password input; status 1 marks a well-formed
// request that the database or a named file does not allow.
TEST(ProgramStoreTest, CommandErrorsNameWhatTheyConcern) {
  TempDir dir;
  const std::string db = dir.file("state.db");
  // Frank takes 45000 and 45001 of a range of three, leaving only 45002. That is what makes the
  // case below fail where gina asks for the standard plan, which needs two ports, within the same
  // range.
  ASSERT_EQ(runCommand({"--database", db, "--fixed-ports", "45000-45002", "user", "add", "frank@example.test", "--plan",
                        "standard"},
                       "frank-pass\n")
                .status,
            0);
  const std::string badFile = dir.file("users.toml");
  // Gives a password in the clear where the users file takes password_hash; the import must refuse
  // it and name the file.
  std::ofstream(badFile) << "[[users]]\nemail = \"x@example.test\"\npassword = \"clear\"\n";

  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string error;
  };
  // An empty line and no input at all both count as an empty password. The input "x" elsewhere
  // gets a command past that check, so the refusal comes from what the case is about.
  const std::vector<Case> cases = {
      {{"user", "list"}, "", 2, "--database"},
      {{"--database", db, "user", "add", "frank@example.test"}, "x\n", 1, "frank@example.test: already exists"},
      {{"--database", db, "user", "add", "gina@example.test"}, "\n", 2, "empty"},
      {{"--database", db, "user", "add", "gina@example.test"}, "", 2, "empty"},
      {{"--database", db, "user", "add", "not-an-address"}, "x\n", 2, "not-an-address"},
      {{"--database", db, "user", "add", "gina@example.test", "--plan", "gold"}, "x\n", 2, "gold"},
      {{"--database", db, "user", "add", "gina@example.test", "--fixed-ports", "45001"},
       "x\n",
       1,
       "fixed port 45001 is held by frank@example.test"},
      {{"--database", db, "--fixed-ports", "45000-45002", "user", "add", "gina@example.test", "--plan", "standard"},
       "x\n",
       1,
       "gina@example.test"},
      {{"--database", db, "user", "passwd", "nobody@example.test"}, "x\n", 1, "nobody@example.test: no such user"},
      {{"--database", db, "user", "remove", "nobody@example.test"}, "", 1, "nobody@example.test: no such user"},
      {{"--database", db, "user", "plan", "nobody@example.test", "pro"}, "", 1, "nobody@example.test"},
      {{"--database", db, "user", "import", badFile}, "", 1, badFile},
      {{"--database", db, "user", "frobnicate"}, "", 2, "frobnicate"},
      {{"--database", db, "--listen", "127.0.0.1:0", "user", "list"}, "", 2, "--listen"},
      {{"--database", dir.file("absent.db"), "user", "list"}, "", 1, "absent.db"},
  };
  for (const auto& c : cases) {
    auto r = runCommand(c.args, c.input);
    // The command is put back together so that a failure says which case it was.
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(r.status, c.status) << line << "\n" << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << line << "\n" << r.err;
  }
  // Nothing of the refused commands stayed behind.
  auto list = runCommand({"--database", db, "user", "list"});
  // Gina appears in several refused cases and must be in none of the output, and frank keeps both
  // his ports.
  EXPECT_EQ(list.out, "frank@example.test\tstandard\t45000,45001\tactive\n");
  // SQLite creates a missing file by default, so a listing that merely opened the path would have
  // left an empty database behind.
  EXPECT_FALSE(::access(dir.file("absent.db").c_str(), F_OK) == 0);
}

TEST(ProgramStoreTest, WithoutUsersTheServerStartsAndSaysHowToAddOne) {
  TempDir dir;
  const std::string db = dir.file("state.db");
  ServerProcess srv({"--listen", "127.0.0.1:0", "--database", db});
  ASSERT_FALSE(srv.started().is_null()) << srv.log();
  EXPECT_EQ(srv.started()["users"], 0);
  EXPECT_FALSE(srv.started().contains("demo_user"));
  // The hint carries the database path in use, so it can be run as printed with an address filled
  // in.
  EXPECT_NE(srv.log().find("no users: add one with quorvel-server --database " + db + " user add EMAIL"),
            std::string::npos)
      << srv.log();
  // One added meanwhile signs in without a restart.
  ASSERT_EQ(runCommand({"--database", db, "user", "add", "hana@example.test"}, "hana-pass\n").status, 0);
  EXPECT_TRUE(newClient(srv)->Login(Context::background(), "hana@example.test", "hana-pass", ""));
}

TEST(ProgramStoreTest, AUsersFileIsImportedAndIsTheTruthForItsUsers) {
  TempDir dir;
  const std::string db = dir.file("state.db");
  const std::string file = dir.file("users.toml");
  std::ofstream(file) << usersTOML({45050});
  // Ivan is not in the users file; he stands for the users an import must leave alone.
  ASSERT_EQ(runCommand({"--database", db, "user", "add", "ivan@example.test"}, "ivan-pass\n").status, 0);

  auto args = serverArgs(db);
  // Here the server itself imports the file as it starts; further down the "user import" command
  // does so while it runs.
  args.insert(args.end(), {"--users", file});
  ServerProcess srv(args);
  ASSERT_FALSE(srv.started().is_null()) << srv.log();
  EXPECT_EQ(srv.started()["users"], 4);  // the file's three and the one added before
  ASSERT_TRUE(newClient(srv)->Login(Context::background(), kStandardEmail, "standard-pass", ""));

  // The file changes and is imported again while the server runs: its
  // users follow it, the others stay as they are.
  std::string text = usersTOML({45050, 45051});
  // The prefix runs across three lines of the generated text, so it depends on usersTOML writing
  // email, display_name and password_hash in that order.
  const std::string oldHash =
      textBetween(text, "standard@example.test\"\ndisplay_name = \"Standard\"\npassword_hash = \"", '"');
  // With an empty oldHash, find would return 0 and the replace would insert a hash at the top of
  // the file without any error.
  ASSERT_FALSE(oldHash.empty());
  text.replace(text.find(oldHash), oldHash.size(), HashPassword("new-standard-pass").value());
  std::ofstream(file, std::ios::trunc) << text;
  auto imported = runCommand({"--database", db, "user", "import", file});
  ASSERT_EQ(imported.status, 0) << imported.err;
  // The count covers the file's three users, all known from the first import; ivan is not part of
  // it.
  EXPECT_NE(imported.out.find("0 added, 3 updated"), std::string::npos) << imported.out;

  auto c = newClient(srv);
  EXPECT_FALSE(c->Login(Context::background(), kStandardEmail, "standard-pass", ""));
  ASSERT_TRUE(c->Login(Context::background(), kStandardEmail, "new-standard-pass", ""));
  auto sub = c->Subscription(Context::background());
  ASSERT_TRUE(sub);
  ASSERT_EQ(sub->FixedPorts.size(), 2u);
  // 45051 is new in the second version of the file, so the ports follow the file as the password
  // does.
  EXPECT_EQ(sub->FixedPorts[1].Port, 45051);
  EXPECT_TRUE(newClient(srv)->Login(Context::background(), "ivan@example.test", "ivan-pass", ""));
}

// A database another process keeps locked past the busy time-out: a login
// is answered 503 at the end of the wait and logged, and once the lock is
// gone the service works as before.
TEST(ProgramStoreTest, ALockedDatabaseAnswers503AndTheServiceRecovers) {
  TempDir dir;
  const std::string db = dir.file("state.db");
  ASSERT_EQ(runCommand({"--database", db, "user", "add", "jo@example.test"}, "jo-pass\n").status, 0);
  ServerProcess srv({"--listen", "127.0.0.1:0", "--database", db});
  ASSERT_FALSE(srv.started().is_null()) << srv.log();
  auto jo = newClient(srv);
  ASSERT_TRUE(jo->Login(Context::background(), "jo@example.test", "jo-pass", ""));
  // Fetched before the lock is taken, because issuing a token writes to the database. Checking it
  // later is a read.
  const std::string token = relayToken(*jo);

  sqlite3* lock = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &lock), SQLITE_OK);
  // IMMEDIATE takes the write lock at once, without changing any data; a plain BEGIN would wait
  // for the first write and block nobody.
  ASSERT_EQ(sqlite3_exec(lock, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto other = newClient(srv, 60s);  // the login waits out the busy time-out first
  // The password is right, so the refusal comes from the store, which cannot save the new session.
  auto refused = other->Login(Context::background(), "jo@example.test", "jo-pass", "");
  ASSERT_FALSE(refused);
  auto api = accountclient::asAPIError(refused.error());
  // An API error means the server did answer. A client that ran out of time would give an error
  // without a status or code.
  ASSERT_TRUE(api) << refused.error().text();
  EXPECT_EQ(api->StatusCode, 503);
  EXPECT_EQ(api->Code, "service_unavailable");
  // Reads go on meanwhile: the signed-in client and its relay token.
  EXPECT_TRUE(jo->Me(Context::background()));
  EXPECT_EQ(relayAuth(srv, token), "auth_ok");
  ASSERT_EQ(sqlite3_exec(lock, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(lock);

  EXPECT_TRUE(other->Login(Context::background(), "jo@example.test", "jo-pass", ""));
  EXPECT_NE(srv.log().find("account store: database " + db), std::string::npos) << srv.log();
}

// Fixed ports across users added and plans changed: a port is never held
// by two accounts, and the ports a user holds stay its own.
TEST(StoreTest, FixedPortsAreNeverSharedAcrossAddsAndPlanChanges) {
  // An in-memory database starts empty and leaves no file. The range has six ports, 100 to 105,
  // few enough that two pro users, with three each, use it up.
  auto store = SqliteStore::Open(":memory:").value();
  const PortRange range{100, 105};
  // Passing no ports lets the store choose. PortsGiven marks a list as deliberate, to be taken as
  // it stands even when it is shorter than the plan allows.
  const auto entry = [](const std::string& email, const char* plan, std::optional<std::vector<std::int64_t>> ports) {
    UserEntry e;
    e.Record.Email = email;
    e.Record.DisplayName = email;
    e.Record.PasswordHash = "unused";
    e.Record.UserPlan = FindPlan(plan);
    if (ports) {
      e.Record.FixedPorts = *ports;
      e.PortsGiven = true;
    }
    return e;
  };
  ASSERT_EQ(store->AddUser(entry("a@x", "standard", std::nullopt), range).value().FixedPorts,
            (std::vector<std::int64_t>{100, 101}));
  ASSERT_EQ(store->AddUser(entry("b@x", "standard", std::vector<std::int64_t>{102}), range).value().FixedPorts,
            (std::vector<std::int64_t>{102}));
  // 102 belongs to b, so the third port for a is 103. The address in capitals must find the same
  // user.
  EXPECT_EQ(store->SetPlan("A@X", *FindPlan("pro"), range).value().FixedPorts,
            (std::vector<std::int64_t>{100, 101, 103}));
  // b holds fewer than its plan has: a plan change tops it up.
  EXPECT_EQ(store->SetPlan("b@x", *FindPlan("pro"), range).value().FixedPorts,
            (std::vector<std::int64_t>{102, 104, 105}));
  // a holds 100, 101 and 103, b holds 102, 104 and 105, so nothing is left for c and the whole add
  // must fail.
  auto full = store->AddUser(entry("c@x", "standard", std::nullopt), range);
  ASSERT_FALSE(full);
  EXPECT_NE(full.error().text().find("c@x"), std::string::npos) << full.error().text();
  EXPECT_FALSE(store->FindUser("c@x").value());  // nothing of it stayed
  // Going from three ports to two gives up the last one, 103, which c then takes by name.
  EXPECT_EQ(store->SetPlan("a@x", *FindPlan("standard"), range).value().FixedPorts,
            (std::vector<std::int64_t>{100, 101}));
  EXPECT_EQ(store->AddUser(entry("c@x", "free", std::vector<std::int64_t>{103}), range).value().FixedPorts,
            (std::vector<std::int64_t>{103}));
  auto taken = store->AddUser(entry("d@x", "free", std::vector<std::int64_t>{104}), range);
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().text().find("held by b@x"), std::string::npos) << taken.error().text();
  ASSERT_TRUE(store->RemoveUser("b@x"));
  // Removing b freed 102, 104 and 105; the standard plan takes the lowest two.
  EXPECT_EQ(store->AddUser(entry("d@x", "standard", std::nullopt), range).value().FixedPorts,
            (std::vector<std::int64_t>{102, 104}));
}

// Sessions and tokens by digest: an expired session is not found, pruning
// forgets what has expired, and a user's removal takes its own with it.
TEST(StoreTest, ExpiryPruningAndRemoval) {
  auto store = SqliteStore::Open(":memory:").value();
  UserEntry e;
  e.Record.Email = "a@x";
  e.Record.DisplayName = "A";
  e.Record.PasswordHash = "unused";
  e.Record.UserPlan = FindPlan("free");
  auto a = store->AddUser(e, PortRange{100, 101}).value();
  // Times are passed to the store as arguments, so expiry is tested with offsets from t0 and no
  // waiting.
  const auto t0 = SystemClock::now();
  ASSERT_TRUE(store->AddSession(SecretDigest("s1"), "csrf", a.AccountID, t0 + 10s, 32, ""));
  ASSERT_TRUE(store->AddToken(SecretDigest("t1"), a.AccountID, t0 + 10s, 64));
  EXPECT_TRUE(store->FindSession(SecretDigest("s1"), t0).value());
  // The session ends at its expiry time, not after it: at exactly t0 + 10s it is already gone.
  EXPECT_FALSE(store->FindSession(SecretDigest("s1"), t0 + 10s).value());
  EXPECT_FALSE(store->FindSession(SecretDigest("s1x"), t0).value());
  // A token is still found after its expiry (so that it is told "expired")
  // until pruned.
  ASSERT_TRUE(store->Prune(t0 + 20s, t0));
  // Asked as of t0, when s1 was found before, so an empty answer means the row was deleted. The
  // first time given to Prune applies to sessions and the second to tokens: s1 expires at t0 +
  // 10s, before t0 + 20s, while t1 expires after t0 and stays.
  EXPECT_FALSE(store->FindSession(SecretDigest("s1"), t0).value());
  EXPECT_TRUE(store->FindToken(SecretDigest("t1")).value());
  ASSERT_TRUE(store->Prune(t0 + 20s, t0 + 20s));
  EXPECT_FALSE(store->FindToken(SecretDigest("t1")).value());

  // An hour of life left rules out expiry, so the two can vanish only through the removal of their
  // user.
  ASSERT_TRUE(store->AddSession(SecretDigest("s2"), "csrf", a.AccountID, t0 + 1h, 32, ""));
  ASSERT_TRUE(store->AddToken(SecretDigest("t2"), a.AccountID, t0 + 1h, 64));
  ASSERT_TRUE(store->RemoveUser("a@x"));
  EXPECT_FALSE(store->FindSession(SecretDigest("s2"), t0).value());
  EXPECT_FALSE(store->FindToken(SecretDigest("t2")).value());
}

}  // namespace
}  // namespace quorvel::server::test

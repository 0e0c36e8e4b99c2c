// Protected storage against a real Secret Service, and with the key file
// where none answers. scripts/test runs the suite inside scripts/with-keyring
// (a private D-Bus session with its own unlocked gnome-keyring), which sets
// QUORVEL_PRIVATE_KEYRING=1; then the round trips must run. The test that
// deletes the key always runs in a keyring of its own, so neither a
// developer's keyring nor tests running beside it see the deletion. Key files
// only ever go to a temporary state folder of this run, never to the user's.
#include "securestore/securestore.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_persistence/temp_env.h"
#include "securestore/keyfile.h"
#include "securestore/keyring.h"

namespace quorvel::securestore {
namespace {

namespace fs = std::filesystem;
using testing::modeOf;
using testing::readText;
using testing::ScopedEnv;
using testing::writeText;

// This run's state folder, made before any test and removed at the end by
// the process that made it. Re-executed death-test children and the
// isolated keyring run inherit it through the environment, so parent and
// child agree on every path below it.
class StateRoot {
 public:
  static constexpr const char* EnvVar = "QUORVEL_TEST_STATE_ROOT";
  StateRoot() {
    if (const char* inherited = std::getenv(EnvVar); inherited != nullptr && *inherited == '/') {
      root_ = inherited;
      return;
    }
    std::string tmpl = (fs::temp_directory_path() / "quorvel-securestore-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root_ = tmpl;
    owner_ = true;
    ::setenv(EnvVar, root_.c_str(), 1);
    // Also the tests that expect no key file find none of the user's.
    fs::create_directory(root_ / "state");
    ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
  }
  ~StateRoot() {
    if (!owner_) return;
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  StateRoot(const StateRoot&) = delete;
  StateRoot& operator=(const StateRoot&) = delete;
  const fs::path& path() const { return root_; }

 private:
  fs::path root_;
  bool owner_ = false;
};

StateRoot stateRoot;

// An empty state folder named `name` (emptied if it was there).
fs::path freshHome(const std::string& name) {
  const fs::path home = stateRoot.path() / name;
  fs::remove_all(home);
  fs::create_directories(home);
  return home;
}

bool privateKeyring() {
  const char* v = std::getenv("QUORVEL_PRIVATE_KEYRING");
  return v != nullptr && std::string(v) == "1";
}

// Whether some process owns the Secret Service name on the session bus.
bool secretServiceOnBus() {
  std::string address;
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a != nullptr && *a != '\0') {
    address = a;
  } else if (const char* run = std::getenv("XDG_RUNTIME_DIR");
             run != nullptr && std::filesystem::exists(std::string(run) + "/bus")) {
    address = "unix:path=" + std::string(run) + "/bus";
  } else {
    return false;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  gboolean owned = FALSE;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return owned;
}

#define REQUIRE_SECRET_SERVICE()                                                                          \
  do {                                                                                                    \
    if (!privateKeyring() && !secretServiceOnBus()) {                                                     \
      GTEST_SKIP() << "no Secret Service on the session bus; run the suite through scripts/with-keyring"; \
    }                                                                                                     \
  } while (0)

Bytes bytesOf(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

bool contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Deletes the protection key from the (private) keyring.
void forgetKey() {
  SecretSchema schema{};
  schema.name = detail::KeySchemaName;
  schema.flags = SECRET_SCHEMA_NONE;
  schema.attributes[0] = {detail::KeyAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
  GError* error = nullptr;
  secret_password_clear_sync(&schema, nullptr, &error, detail::KeyAttribute, detail::KeyAttributeValue, nullptr);
  ASSERT_EQ(error, nullptr) << error->message;
}

TEST(SecureStore, RoundTripsEveryByte) {
  REQUIRE_SECRET_SERVICE();
  Bytes plain;
  for (int i = 0; i < 256; ++i) plain.push_back(static_cast<std::uint8_t>(i));
  plain.push_back(0);

  auto sealed = Protect(plain);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().text();
  EXPECT_FALSE(contains(*sealed, Bytes(plain.begin() + 32, plain.begin() + 64)));
  auto opened = Unprotect(*sealed);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  EXPECT_EQ(*opened, plain);

  // Text, as the saved login stores it; every call uses a fresh nonce.
  const std::string json = R"({"version":1,"sessionToken":"s-1","baseUrl":"https://a.example"})";
  auto a = Protect(json);
  auto b = Protect(json);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
  EXPECT_FALSE(contains(*a, bytesOf("sessionToken")));
  EXPECT_EQ(Unprotect(*b).value(), bytesOf(json));
}

TEST(SecureStore, ChangedDataFailsToUnprotect) {
  REQUIRE_SECRET_SERVICE();
  auto sealed = Protect(std::string_view("saved login"));
  ASSERT_TRUE(sealed.has_value()) << sealed.error().text();
  // Every byte matters: version, nonce, ciphertext and tag.
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    Bytes changed = *sealed;
    changed[i] ^= 0x01;
    auto opened = Unprotect(changed);
    ASSERT_FALSE(opened.has_value()) << "byte " << i;
    EXPECT_TRUE(opened.error().text().starts_with("securestore unprotect: ")) << opened.error().text();
  }
  for (std::size_t keep : {sealed->size() - 1, std::size_t(1), std::size_t(20)}) {
    Bytes cut(sealed->begin(), sealed->begin() + static_cast<std::ptrdiff_t>(keep));
    auto opened = Unprotect(cut);
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(opened.error().text().starts_with("securestore unprotect: ")) << opened.error().text();
  }
}

// Runs in a keyring of its own (see LostKeyAndAnotherKeyFail): it deletes
// the key, which other tests running at the same time must not see.
TEST(SecureStoreIsolated, DISABLED_LostKeyAndAnotherKey) {
  const char* isolated = std::getenv("QUORVEL_ISOLATED_KEYRING");
  if (isolated == nullptr || std::string(isolated) != "1") GTEST_SKIP() << "runs only from LostKeyAndAnotherKeyFail";
  ASSERT_TRUE(privateKeyring()) << "the private keyring did not start";
  auto sealed = Protect(std::string_view("saved login"));
  ASSERT_TRUE(sealed.has_value()) << sealed.error().text();
  forgetKey();

  // A missing key is not made up at unprotect time.
  auto opened = Unprotect(*sealed);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().text(), "securestore unprotect: no protection key in the secret service");
  auto stillMissing = detail::lookupKey();
  ASSERT_TRUE(stillMissing.has_value()) << stillMissing.error().text();
  EXPECT_FALSE(stillMissing->has_value());

  // A new key (as another user would have) cannot open the old data.
  auto fresh = Protect(std::string_view("other"));
  ASSERT_TRUE(fresh.has_value()) << fresh.error().text();
  opened = Unprotect(*sealed);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().text(), "securestore unprotect: the data was changed or protected for another user");
  EXPECT_EQ(Unprotect(*fresh).value(), bytesOf("other"));

  // The key is only in the keyring: not in what Protect returns.
  auto key = detail::lookupKey();
  ASSERT_TRUE(key.has_value() && key->has_value());
  Bytes keyBytes((*key)->data(), (*key)->data() + detail::Key::Size);
  EXPECT_FALSE(contains(*fresh, keyBytes));
}

TEST(SecureStore, LostKeyAndAnotherKeyFail) {
  if (std::system("command -v dbus-run-session >/dev/null && command -v gnome-keyring-daemon >/dev/null") != 0) {
    GTEST_SKIP() << "needs dbus-run-session and gnome-keyring-daemon";
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command = std::string("'") + QUORVEL_WITH_KEYRING + "' env QUORVEL_ISOLATED_KEYRING=1 '" + self +
                              "' --gtest_also_run_disabled_tests"
                              " --gtest_filter=SecureStoreIsolated.DISABLED_LostKeyAndAnotherKey";
  int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the isolated run failed (its output is above)";
}

// --- Without a Secret Service: the key file ---
//
// The cases that must see no Secret Service run in a child process (gtest
// death test, re-executed) so that the bus address they set is the only one
// the process ever used. Every case keeps its key file under a state folder
// of its own (see freshHome).

// Collects failed checks in a death-test child, where gtest's own assertions
// are not reported, and ends the child: exit code 0 when every check held.
class ChildChecks {
 public:
  void check(bool ok, const std::string& what) {
    if (ok) return;
    ok_ = false;
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
  }
  [[noreturn]] void finish() {
    std::fflush(stderr);
    std::_Exit(ok_ ? 0 : 1);
  }

 private:
  bool ok_ = true;
};

void useStateHome(const fs::path& home, const char* busAddress) {
  ::setenv("XDG_STATE_HOME", home.c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", busAddress, 1);
}

constexpr const char* NoBus = "unix:path=/nonexistent";

fs::path keyFileIn(const fs::path& home) {
  return home / "quorvel-port-relay" / "protection.key";
}

std::string textOf(const Result<Bytes>& r) {
  return r ? "ok" : r.error().text();
}

std::string noticeText(const std::optional<std::string>& n) {
  return n ? *n : "(none)";
}

// The single-bit changes of `sealed` that still open (there must be none).
std::vector<std::string> changesThatOpen(const Bytes& sealed) {
  std::vector<std::string> opened;
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    Bytes changed = sealed;
    changed[i] ^= 0x01;
    auto r = Unprotect(changed);
    if (r || !r.error().text().starts_with("securestore unprotect: ")) {
      opened.push_back("byte " + std::to_string(i) + ": " + textOf(r));
    }
  }
  return opened;
}

[[noreturn]] void keyFileWithoutService(const fs::path& home) {
  useStateHome(home, NoBus);
  ChildChecks c;
  const fs::path file = keyFileIn(home);
  const std::string unavailable = "secret service unavailable: ";

  // Empty input fails before any key is looked for.
  for (auto r : {Protect(Bytes{}), Unprotect(Bytes{})}) {
    c.check(textOf(r) == "securestore: empty payload", "empty: " + textOf(r));
  }
  // Nothing to open with yet, and Unprotect makes no key up.
  Bytes wellFormed(1 + 12 + 4 + 16, 0);
  wellFormed[0] = 1;
  auto none = Unprotect(wellFormed);
  c.check(!none && none.error().text().starts_with("securestore unprotect: " + unavailable) &&
              none.error().text().ends_with(", and there is no key file at " + file.string()),
          "unprotect without any key: " + textOf(none));
  c.check(!fs::exists(file.parent_path()), "unprotect created the key folder");

  Bytes plain;
  for (int i = 0; i < 256; ++i) plain.push_back(static_cast<std::uint8_t>(i));
  auto sealed = Protect(plain);
  c.check(sealed.has_value(), "protect: " + textOf(sealed));
  if (!sealed) c.finish();
  auto notice = TakeProtectionNotice();
  c.check(notice == "saved login protected by a key file at " + file.string() + " (no Secret Service answered)",
          "notice: " + noticeText(notice));
  c.check(!TakeProtectionNotice(), "a second notice for the same protection");
  auto opened = Unprotect(*sealed);
  c.check(opened && *opened == plain, "unprotect: " + textOf(opened));
  c.check(!TakeProtectionNotice(), "a notice after unprotect with the same key file");

  // The key file: the key alone, only the user's, in a folder of theirs.
  c.check(modeOf(file.parent_path()) == 0700, "folder mode " + std::to_string(modeOf(file.parent_path())));
  c.check(modeOf(file) == 0600, "file mode " + std::to_string(modeOf(file)));
  const std::string key = readText(file);
  c.check(key.size() == detail::Key::Size, "key file size " + std::to_string(key.size()));
  c.check(!contains(*sealed, bytesOf(key)), "the key is in the sealed data");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(file.parent_path())) ++entries;
  c.check(entries == 1, "the key folder holds " + std::to_string(entries) + " entries");

  // The next save uses the same key; every changed byte fails to open.
  auto again = Protect(std::string_view("second"));
  c.check(again && Unprotect(*again).value_or(Bytes{}) == bytesOf("second"), "second round trip");
  c.check(readText(file) == key, "the key file changed");
  for (const std::string& o : changesThatOpen(*sealed)) c.check(false, "changed data opened: " + o);

  // A group-readable key file is refused, not used and not replaced.
  fs::permissions(file, fs::perms::group_read, fs::perm_options::add);
  const std::string why =
      "refusing the key file \"" + file.string() + "\": other users have access to it (mode 0640, needs 0600)";
  auto refusedProtect = Protect(std::string_view("third"));
  c.check(!refusedProtect && refusedProtect.error().text().starts_with("securestore protect: " + unavailable) &&
              refusedProtect.error().text().ends_with("; " + why),
          "protect with a group-readable key file: " + textOf(refusedProtect));
  auto refusedUnprotect = Unprotect(*sealed);
  c.check(textOf(refusedUnprotect) == "securestore unprotect: " + why,
          "unprotect with a group-readable key file: " + textOf(refusedUnprotect));
  c.check(modeOf(file) == 0640 && readText(file) == key, "the refused key file was touched");

  // Without the file, a new key is made: it cannot open the old data.
  fs::remove(file);
  auto other = Protect(std::string_view("other"));
  c.check(other.has_value(), "protect under a new key: " + textOf(other));
  auto old = Unprotect(*sealed);
  c.check(textOf(old) == "securestore unprotect: the data was changed or protected for another user",
          "old data under a new key: " + textOf(old));
  c.finish();
}

TEST(SecureStoreWithoutService, TheKeyFileProtectsWhereNoSecretServiceAnswers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path home = freshHome("no-bus");
  EXPECT_EXIT(keyFileWithoutService(home), ::testing::ExitedWithCode(0), "");
}

// A socket that accepts connections (into its backlog) and never speaks. An
// abstract socket leaves nothing behind in the file system.
class SilentBus {
 public:
  SilentBus() {
    const std::string name = "quorvel-silent-bus-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd_, 16) == 0) {
      address_ = "unix:abstract=" + name;
    }
  }
  ~SilentBus() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentBus(const SilentBus&) = delete;
  SilentBus& operator=(const SilentBus&) = delete;
  // Empty when the socket could not be set up.
  const std::string& address() const { return address_; }

 private:
  int fd_ = -1;
  std::string address_;
};

// A bus that never answers counts as no Secret Service once the connect
// limit passes: the key file takes over instead of the call hanging.
[[noreturn]] void protectWithSilentBus(const fs::path& home, const std::string& address) {
  useStateHome(home, address.c_str());
  ChildChecks c;
  auto sealed = Protect(std::string_view("data"));
  c.check(sealed.has_value(), "protect: " + textOf(sealed));
  c.check(fs::exists(keyFileIn(home)), "no key file");
  // The key file opens it without asking the silent bus again.
  if (sealed) c.check(Unprotect(*sealed).value_or(Bytes{}) == bytesOf("data"), "unprotect");
  c.finish();
}

TEST(SecureStoreWithoutService, SilentBusFallsBackToTheKeyFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SilentBus bus;
  ASSERT_FALSE(bus.address().empty());
  const fs::path home = freshHome("silent-bus");
  EXPECT_EXIT(protectWithSilentBus(home, bus.address()), ::testing::ExitedWithCode(0), "");
}

// Against a bus that never answers, Protect and Unprotect given a context
// return its cancellation as soon as it ends, long before the keyring's own
// time limit; the call they abandoned goes on in its helper.
[[noreturn]] void cancelWithBus(const fs::path& home, const std::string& address) {
  useStateHome(home, address.c_str());
  bool ok = true;
  Bytes wellFormed(1 + 12 + 4 + 16, 0);
  wellFormed[0] = 1;
  for (bool protecting : {true, false}) {
    auto c = Context::withCancel(Context::background());
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      c.cancel();
    });
    auto r = protecting ? Protect(std::string_view("data"), c.ctx) : Unprotect(wellFormed, c.ctx);
    canceller.join();
    std::fprintf(stderr, "%s: %s\n", protecting ? "protect" : "unprotect", textOf(r).c_str());
    ok = ok && !r && is(r.error(), ErrCanceled);
  }
  std::_Exit(ok ? 0 : 1);
}

TEST(SecureStoreWithoutService, ACancelledCallDoesNotWaitForTheKeyring) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SilentBus bus;
  ASSERT_FALSE(bus.address().empty());
  const fs::path home = freshHome("cancelled");
  EXPECT_EXIT(cancelWithBus(home, bus.address()), ::testing::ExitedWithCode(0),
              "protect: securestore protect: context canceled\n"
              "unprotect: securestore unprotect: context canceled\n");
}

// --- The key file itself ---

TEST(SecureStoreKeyFile, PathFollowsXdgStateHome) {
  struct Case {
    std::optional<std::string> state, home;
    std::string want;
  };
  const Case cases[] = {
      {"/srv/state", "/home/u", "/srv/state/quorvel-port-relay/protection.key"},
      {"/srv/state/", "/home/u", "/srv/state/quorvel-port-relay/protection.key"},
      {std::nullopt, "/home/u", "/home/u/.local/state/quorvel-port-relay/protection.key"},
      {"", "/home/u", "/home/u/.local/state/quorvel-port-relay/protection.key"},
      // Relative values are ignored, as the XDG base directories say.
      {"state", "/home/u", "/home/u/.local/state/quorvel-port-relay/protection.key"},
  };
  for (const Case& tc : cases) {
    ScopedEnv s("XDG_STATE_HOME", tc.state), h("HOME", tc.home);
    auto path = detail::keyFilePath();
    ASSERT_TRUE(path.has_value()) << path.error().text();
    EXPECT_EQ(path->string(), tc.want) << tc.state.value_or("(unset)");
  }
}

// Modes come from the code, not from the umask: also under umask 0 nothing
// is readable by others at any time, and under a strict umask the key stays
// readable by its owner.
TEST(SecureStoreKeyFile, CreatesPrivateFoldersAndFile) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    const fs::path home = freshHome("modes");
    const fs::path file = home / "a" / "b" / "quorvel-port-relay" / "protection.key";
    const mode_t old = ::umask(mask);
    auto key = detail::readOrCreateKeyFile(file);
    ::umask(old);
    ASSERT_TRUE(key.has_value()) << key.error().text();
    for (const fs::path& dir : {home / "a", home / "a" / "b", file.parent_path()}) {
      EXPECT_EQ(modeOf(dir), 0700u) << dir << " umask " << mask;
    }
    EXPECT_EQ(modeOf(file), 0600u) << "umask " << mask;
    EXPECT_EQ(readText(file), std::string(reinterpret_cast<const char*>(key->data()), detail::Key::Size));
    auto again = detail::readKeyFile(file);
    ASSERT_TRUE(again.has_value() && again->has_value());
    EXPECT_EQ(std::memcmp((*again)->data(), key->data(), detail::Key::Size), 0);
  }
}

// What a key file or folder looks like on disk, without following links:
// refused ones must stay exactly as they were.
std::string snapshot(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return "missing";
  std::string out = std::to_string(st.st_ino) + " " + std::to_string(st.st_mode) + " ";
  if (S_ISLNK(st.st_mode)) return out + fs::read_symlink(p).string();
  if (S_ISREG(st.st_mode)) return out + readText(p);
  return out;
}

TEST(SecureStoreKeyFile, UnsafeKeyFilesAreRefusedAndLeftAlone) {
  using Damage = std::function<void(const fs::path& dir, const fs::path& file)>;
  struct Case {
    const char* name;
    Damage damage;
    std::string why;  // after "refusing the key "
  };
  auto chmodTo = [](mode_t mode, bool folder) -> Damage {
    return [=](const fs::path& dir, const fs::path& file) { ::chmod((folder ? dir : file).c_str(), mode); };
  };
  const Case cases[] = {
      {"group-readable", chmodTo(0640, false), "file \"F\": other users have access to it (mode 0640, needs 0600)"},
      {"other-writable", chmodTo(0602, false), "file \"F\": other users have access to it (mode 0602, needs 0600)"},
      {"symbolic link to a good key",
       [](const fs::path& dir, const fs::path& file) {
         fs::rename(file, dir / "elsewhere.key");
         fs::create_symlink("elsewhere.key", file);
       },
       "file \"F\": it is a symbolic link, not a regular file"},
      {"too short", [](const fs::path&, const fs::path& file) { fs::resize_file(file, detail::Key::Size - 1); },
       "file \"F\": it holds 31 bytes, not a 32-byte key"},
      {"empty", [](const fs::path&, const fs::path& file) { fs::resize_file(file, 0); },
       "file \"F\": it holds 0 bytes, not a 32-byte key"},
      {"a folder",
       [](const fs::path&, const fs::path& file) {
         fs::remove(file);
         fs::create_directory(file);
       },
       "file \"F\": it is not a regular file"},
      {"folder writable by others", chmodTo(0777, true),
       "folder \"D\": other users have access to it (mode 0777, needs no group or other write access)"},
      {"folder is a symbolic link",
       [](const fs::path& dir, const fs::path&) {
         fs::rename(dir, dir.parent_path() / "real-folder");
         fs::create_directory_symlink("real-folder", dir);
       },
       "folder \"D\": it is a symbolic link"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const fs::path home = freshHome("refused");
    const fs::path file = keyFileIn(home), dir = file.parent_path();
    ASSERT_TRUE(detail::readOrCreateKeyFile(file).has_value());
    tc.damage(dir, file);
    const std::string before = snapshot(file) + "|" + snapshot(dir);

    std::string want = "refusing the key " + tc.why;
    if (auto at = want.find("\"F\""); at != std::string::npos) want.replace(at, 3, "\"" + file.string() + "\"");
    if (auto at = want.find("\"D\""); at != std::string::npos) want.replace(at, 3, "\"" + dir.string() + "\"");
    auto read = detail::readKeyFile(file);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().text(), want);
    auto created = detail::readOrCreateKeyFile(file);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().text(), want);
    EXPECT_EQ(snapshot(file) + "|" + snapshot(dir), before);
  }
}

// Processes (here: threads, which take the same path) that find no key at
// the same time all end with the one key that landed first.
TEST(SecureStoreKeyFile, ConcurrentFirstUseEndsWithOneKey) {
  constexpr int Racers = 8;
  for (int round = 0; round < 20; ++round) {
    const fs::path file = keyFileIn(freshHome("race"));
    std::latch start(Racers);
    std::vector<std::optional<Result<detail::Key>>> got(Racers);
    std::vector<std::thread> racers;
    for (int i = 0; i < Racers; ++i) {
      racers.emplace_back([&, i] {
        start.arrive_and_wait();
        got[i].emplace(detail::readOrCreateKeyFile(file));
      });
    }
    for (auto& t : racers) t.join();
    const std::string onDisk = readText(file);
    ASSERT_EQ(onDisk.size(), detail::Key::Size);
    for (const auto& r : got) {
      ASSERT_TRUE(r->has_value()) << r->error().text();
      EXPECT_EQ(std::string(reinterpret_cast<const char*>((*r)->data()), detail::Key::Size), onDisk);
    }
    // No temporary file of a loser stays behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(file.parent_path())) ++entries;
    EXPECT_EQ(entries, 1u);
  }
}

// --- From the key file to a Secret Service that appears later ---

[[noreturn]] void sealWithoutService(const fs::path& home, const fs::path& out, const std::string& text) {
  useStateHome(home, NoBus);
  auto sealed = Protect(text);
  if (!sealed) {
    std::fprintf(stderr, "protect: %s\n", sealed.error().text().c_str());
    std::_Exit(1);
  }
  writeText(out, std::string(sealed->begin(), sealed->end()));
  std::_Exit(0);
}

TEST(SecureStoreKeyFile, DataSealedWithTheKeyFileOpensOnceASecretServiceAnswers) {
  REQUIRE_SECRET_SERVICE();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path home = freshHome("service-appears");
  const fs::path sealedFile = home / "sealed";
  EXPECT_EXIT(sealWithoutService(home, sealedFile, "sealed without a keyring"), ::testing::ExitedWithCode(0), "");
  const std::string sealedText = readText(sealedFile);
  const Bytes sealed(sealedText.begin(), sealedText.end());
  ASSERT_FALSE(sealed.empty());

  ScopedEnv state("XDG_STATE_HOME", home.string());
  auto opened = Unprotect(sealed);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  EXPECT_EQ(*opened, bytesOf("sealed without a keyring"));
  (void)TakeProtectionNotice();

  // New data goes to the Secret Service, and the log hears of the change.
  auto fresh = Protect(std::string_view("sealed with the keyring"));
  ASSERT_TRUE(fresh.has_value()) << fresh.error().text();
  EXPECT_EQ(TakeProtectionNotice(), "saved login protected by the Secret Service (keyring)");
  const fs::path file = keyFileIn(home);
  fs::rename(file, home / "moved.key");
  EXPECT_EQ(Unprotect(*fresh).value_or(Bytes{}), bytesOf("sealed with the keyring"));
  auto old = Unprotect(sealed);
  ASSERT_FALSE(old.has_value());
  EXPECT_EQ(old.error().text(), "securestore unprotect: the data was changed or protected for another user");
}

}  // namespace
}  // namespace quorvel::securestore

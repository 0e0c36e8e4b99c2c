// Protected storage against a real Secret Service, and with the key file
// where none answers. scripts/test runs the suite inside scripts/with-keyring
// (a private D-Bus session with its own unlocked gnome-keyring), which sets
// QUORVEL_PRIVATE_KEYRING=1; then the round trips must run. The test that
// deletes the key always runs in a keyring of its own, so neither a
// developer's keyring nor tests running beside it see the deletion. Key files
// only ever go to a temporary state folder of this run, never to the user's
// (securestore_test_support.h). The key file's own cases are in
// securestore_keyfile_test.cpp.
#include "securestore/securestore.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_persistence/temp_env.h"
#include "securestore/keyfile.h"
#include "securestore/keyring.h"
#include "securestore_test_support.h"

namespace quorvel::securestore {
namespace {

using testing::modeOf;
using testing::readText;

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

}  // namespace
}  // namespace quorvel::securestore

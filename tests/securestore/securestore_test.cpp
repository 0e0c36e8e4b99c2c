// Protected storage against a real Secret Service. scripts/test runs the
// suite inside scripts/with-keyring (a private D-Bus session with its own
// unlocked gnome-keyring), which sets QUORVEL_PRIVATE_KEYRING=1; then the
// round trips must run. The test that deletes the key always runs in a
// keyring of its own, so neither a developer's keyring nor tests running
// beside it see the deletion.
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
#include <string>
#include <thread>

#include "securestore/keyring.h"

namespace quorvel::securestore {
namespace {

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

// The cases below run in a child process (gtest death test, re-executed) so
// that the bus address they set is the only one the process ever used.

// Runs Protect and Unprotect against whatever bus `address` names and exits
// 0 when both fail as expected, printing their texts.
[[noreturn]] void protectWithBus(const std::string& address) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  bool ok = true;
  // Empty input fails before the keyring is asked.
  for (auto r : {Protect(Bytes{}), Unprotect(Bytes{})}) {
    std::fprintf(stderr, "empty: %s\n", r ? "ok" : r.error().text().c_str());
    ok = ok && !r && r.error().text() == "securestore: empty payload";
  }
  auto p = Protect(std::string_view("data"));
  std::fprintf(stderr, "protect: %s\n", p ? "ok" : p.error().text().c_str());
  ok = ok && !p;
  Bytes wellFormed(1 + 12 + 4 + 16, 0);
  wellFormed[0] = 1;
  auto u = Unprotect(wellFormed);
  std::fprintf(stderr, "unprotect: %s\n", u ? "ok" : u.error().text().c_str());
  ok = ok && !u;
  std::_Exit(ok ? 0 : 1);
}

TEST(SecureStoreWithoutService, NoBusFailsWithTheProtectError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string dead = "unix:path=" + (std::filesystem::temp_directory_path() / "quorvel-no-bus-here").string();
  EXPECT_EXIT(protectWithBus(dead), ::testing::ExitedWithCode(0),
              "empty: securestore: empty payload\n"
              "empty: securestore: empty payload\n"
              "protect: securestore protect: secret service unavailable: [^\n]+\n"
              "unprotect: securestore unprotect: secret service unavailable: [^\n]+\n");
}

// Against a bus that never answers, Protect and Unprotect given a context
// return its cancellation as soon as it ends, long before the keyring's own
// time limit; the call they abandoned goes on in its helper.
[[noreturn]] void cancelWithBus(const std::string& address) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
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
    std::fprintf(stderr, "%s: %s\n", protecting ? "protect" : "unprotect", r ? "ok" : r.error().text().c_str());
    ok = ok && !r && is(r.error(), ErrCanceled);
  }
  std::_Exit(ok ? 0 : 1);
}

TEST(SecureStoreWithoutService, SilentBusFailsInsteadOfHanging) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A socket that accepts connections (into its backlog) and never speaks.
  // An abstract socket leaves nothing behind in the file system.
  const std::string name = "quorvel-silent-bus-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(fd, 16), 0);

  EXPECT_EXIT(protectWithBus("unix:abstract=" + name), ::testing::ExitedWithCode(0),
              "protect: securestore protect: secret service unavailable: the secret service did not answer in "
              "time\n");
  ::close(fd);
}

TEST(SecureStoreWithoutService, ACancelledCallDoesNotWaitForTheKeyring) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string name = "quorvel-silent-bus-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0);
  ASSERT_EQ(::listen(fd, 16), 0);
  EXPECT_EXIT(cancelWithBus("unix:abstract=" + name), ::testing::ExitedWithCode(0),
              "protect: securestore protect: context canceled\n"
              "unprotect: securestore unprotect: context canceled\n");
  ::close(fd);
}

}  // namespace
}  // namespace quorvel::securestore

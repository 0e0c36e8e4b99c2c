// What the secure store's test files share: this run's private state folder
// (key files only ever go below it, never to the user's), the check for a
// Secret Service on the session bus, and the environment a death-test child
// sets to see the key file or the bus it is given.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "securestore/securestore.h"

namespace quorvel::securestore {

namespace fs = std::filesystem;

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

inline StateRoot stateRoot;

// An empty state folder named `name` (emptied if it was there).
inline fs::path freshHome(const std::string& name) {
  const fs::path home = stateRoot.path() / name;
  fs::remove_all(home);
  fs::create_directories(home);
  return home;
}

inline bool privateKeyring() {
  const char* v = std::getenv("QUORVEL_PRIVATE_KEYRING");
  return v != nullptr && std::string(v) == "1";
}

// Whether some process owns the Secret Service name on the session bus.
inline bool secretServiceOnBus() {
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

inline Bytes bytesOf(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

inline void useStateHome(const fs::path& home, const char* busAddress) {
  ::setenv("XDG_STATE_HOME", home.c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", busAddress, 1);
}

inline constexpr const char* NoBus = "unix:path=/nonexistent";

inline fs::path keyFileIn(const fs::path& home) {
  return home / "quorvel-port-relay" / "protection.key";
}

}  // namespace quorvel::securestore

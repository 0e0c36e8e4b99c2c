// The key file itself: where it lives, the modes it is made with, the files
// and folders it refuses (and leaves alone), concurrent first use; and data
// sealed with it that opens once a Secret Service answers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "securestore/securestore.h"
#include "securestore_test_support.h"

namespace quorvel::securestore {
namespace {

using testing::modeOf;
using testing::readText;
using testing::ScopedEnv;
using testing::writeText;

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

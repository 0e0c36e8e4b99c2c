// Test helpers: a temporary folder removed afterwards, and environment
// variables set for one scope. Change the environment only while no other
// test thread runs.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/platform_text.h"

namespace quorvel::testing {

// The variable that names the folder holding the vendor's folder when no
// data folder is set (the XDG configuration folder, or %AppData%).
#ifdef _WIN32
inline constexpr const char* UserConfigEnvVar = "APPDATA";
#else
inline constexpr const char* UserConfigEnvVar = "XDG_CONFIG_HOME";
#endif

class TempDir {
 public:
  TempDir() {
    const auto base = std::filesystem::temp_directory_path();
    std::random_device random;
    for (;;) {
      path_ = base / ("quorvel-test-" + std::to_string(random()));
      std::error_code ec;
      if (std::filesystem::create_directory(path_, ec)) break;
    }
    // The user's own, as mkdtemp makes it (Linux; Windows keeps the folder's
    // inherited access rules).
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / pathFromUtf8(rel); }
  // The folder's path as UTF-8, for environment variables.
  std::string utf8() const { return pathToUtf8(path_); }

 private:
  std::filesystem::path path_;
};

class ScopedEnv {
 public:
  // Sets `name` to `value`, or unsets it for none.
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name), old_(getEnv(name)) {
    (void)setEnv(name, value);
  }
  ~ScopedEnv() { (void)setEnv(name_.c_str(), old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline std::string readText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeText(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The permission bits of `p` itself (a link is not followed).
inline unsigned modeOf(const std::filesystem::path& p) {
  std::error_code ec;
  return static_cast<unsigned>(std::filesystem::symlink_status(p, ec).permissions()) & 07777;
}

// The names in a folder (UTF-8), sorted.
inline std::vector<std::string> namesIn(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(pathToUtf8(e.path().filename()));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quorvel::testing

/*
 * Maps a page path to its content type and bytes, and supplies the bridge script, through one of
 * two implementations chosen at compile time by whether the page_assets header can be found. With
 * the header, both functions look the asset up in page_assets; without it, both go through load().
 * Callers get string views rather than copies, so the storage behind them has to outlive their
 * use.
 */
#include "host_gtk/page_files.h"

#if __has_include("page_assets/page_assets.h")
#include "page_assets/page_assets.h"

namespace quorvel::host_gtk {

std::optional<PageFile> pageFile(std::string_view path) {
  const auto* asset = page_assets::find(path);
  if (!asset) return std::nullopt;
  return PageFile{asset->contentType, asset->body};
}

std::string_view bridgeScript() {
  const auto* asset = page_assets::hostScript("gtk-bridge.js");
  return asset ? asset->body : std::string_view();
}

}  // namespace quorvel::host_gtk

#else
// Until the page is embedded at build time, the files are read from the
// source tree once and kept for the life of the process.
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

namespace quorvel::host_gtk {

namespace {

struct Loaded {
  std::string contentType;
  std::string body;
};

// Map nodes do not move on insertion and nothing is erased, so the returned pointer stays valid
// after the lock is released. A failed open is not remembered; the next call tries again.
const Loaded* load(const std::string& rel) {
  static std::mutex mu;
  static std::map<std::string, Loaded> files;
  std::lock_guard lock(mu);
  if (auto it = files.find(rel); it != files.end()) return &it->second;
  if (rel.find("..") != std::string::npos) return nullptr;
  std::ifstream in(std::filesystem::path(QUORVEL_FRONTEND_DIR) / rel, std::ios::binary);
  if (!in) return nullptr;
  std::ostringstream body;
  body << in.rdbuf();
  std::string type = "application/octet-stream";
  auto ends = [&](std::string_view s) { return rel.size() >= s.size() && rel.ends_with(s); };
  if (ends(".html")) type = "text/html; charset=utf-8";
  if (ends(".js")) type = "text/javascript; charset=utf-8";
  if (ends(".css")) type = "text/css; charset=utf-8";
  return &files.emplace(rel, Loaded{type, body.str()}).first->second;
}

}  // namespace

std::optional<PageFile> pageFile(std::string_view path) {
  if (path == "/" || path == "/index.html") path = "/index.html";
  if (!path.starts_with("/assets/") && path != "/index.html") return std::nullopt;
  // Dropping the leading slash keeps the name relative; an absolute right-hand path would replace
  // the base directory.
  const Loaded* f = load(std::string(path.substr(1)));
  if (!f) return std::nullopt;
  return PageFile{f->contentType, f->body};
}

std::string_view bridgeScript() {
  const Loaded* f = load("host/gtk-bridge.js");
  return f ? std::string_view(f->body) : std::string_view();
}

}  // namespace quorvel::host_gtk
#endif

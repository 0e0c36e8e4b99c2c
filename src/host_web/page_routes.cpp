#include "host_web/page_routes.h"

#include <cctype>

#include "page_assets/page_assets.h"

namespace quorvel::host_web {
namespace {

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

PageAnswer textAnswer(int status, std::string text) {
  PageAnswer res;
  res.status = status;
  res.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-store"}};
  res.body = std::move(text);
  return res;
}

std::optional<PageAnswer> refusal(const std::vector<std::string>& hostNames, std::string_view host,
                                  std::optional<std::string_view> origin, bool websocket) {
  // Only this very address: a foreign name that resolves to 127.0.0.1 (DNS
  // rebinding) carries its own name here.
  auto known = [&](std::string_view name) {
    for (const auto& h : hostNames) {
      if (equalsNoCase(name, h)) return true;
    }
    return false;
  };
  if (!known(host)) return textAnswer(403, "Forbidden: unknown host name.\n");
  // A page of another site may send requests here; its Origin gives it away.
  // Browsers always send one with a WebSocket.
  bool originOk = !websocket;
  if (origin) {
    const std::string_view o = *origin;
    originOk = o.starts_with("http://") && known(o.substr(7));
  }
  if (!originOk) return textAnswer(403, "Forbidden: foreign origin.\n");
  return std::nullopt;
}

PageAnswer pageAnswer(std::string_view bridgePath, bool getOrHead, std::string_view path, std::string_view host) {
  if (!getOrHead) {
    PageAnswer res = textAnswer(405, "Method not allowed.\n");
    res.headers.emplace_back("Allow", "GET, HEAD");
    return res;
  }
  const page_assets::Asset* asset = nullptr;
  std::string body;
  if (!bridgePath.empty() && path == bridgePath) {
    asset = page_assets::hostScript("web-bridge.js");
    body = std::string(asset->body);
  } else {
    asset = page_assets::find(path);
    if (!asset) return textAnswer(404, "Not found.\n");
    body = std::string(asset->body);
    if (!page_assets::isImmutable(*asset)) {
      // The bridge runs before the page's modules: a classic script in the
      // head executes while the document is parsed, modules after.
      std::string tag = "<script src=\"" + std::string(bridgePath) + "\"></script>\n  ";
      auto at = body.find("<script");
      if (at == std::string::npos) at = body.find("</head>");
      if (at != std::string::npos) body.insert(at, tag);
    }
  }
  PageAnswer res;
  res.headers = {
      {"Content-Type", std::string(asset->contentType)},
      {"Cache-Control", page_assets::isImmutable(*asset) ? "private, max-age=31536000, immutable" : "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      // The socket's address as this tab names it (Host was checked before).
      {"Content-Security-Policy", page_assets::contentSecurityPolicy("ws://" + std::string(host))},
      {"X-Frame-Options", "DENY"},
  };
  res.body = std::move(body);
  return res;
}

}  // namespace quorvel::host_web

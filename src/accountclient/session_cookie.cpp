// The session cookie in the client's jar: reading, installing and removing
// "quorvel_session" for the base URL.
#include <algorithm>
#include <boost/url/parse.hpp>
#include <charconv>
#include <ctime>

#include "accountclient/client.h"
#include "accountclient/transport.h"
#include "base/strings.h"

namespace quorvel::accountclient {

namespace {

// Where requests to the base URL go, as far as cookies care.
struct CookieTarget {
  std::string host;  // lower case, without brackets
  std::string path;  // "/" when the URL has none
  bool https = false;
};

Result<CookieTarget> cookieTarget(const std::string& baseURL) {
  auto u = boost::urls::parse_uri_reference(baseURL);
  if (!u) return fail(u.error().message());
  CookieTarget t;
  t.host = toLowerASCII(u->encoded_host_address());
  t.path = std::string(u->encoded_path());
  if (t.path.empty() || t.path.front() != '/') t.path = "/";
  t.https = toLowerASCII(u->scheme()) == "https";
  return t;
}

// One line of libcurl's cookie list (Netscape format):
// [#HttpOnly_]domain TAB tailmatch TAB path TAB secure TAB expires TAB name TAB value
struct CookieLine {
  std::string domain;
  bool tailmatch = false;
  std::string path;
  bool secure = false;
  long long expires = 0;  // 0: a session cookie
  std::string name;
  std::string value;
};

std::optional<CookieLine> parseCookieLine(std::string_view line) {
  constexpr std::string_view httpOnly = "#HttpOnly_";
  if (line.starts_with(httpOnly)) line.remove_prefix(httpOnly.size());
  std::vector<std::string_view> f;
  size_t start = 0;
  while (true) {
    size_t tab = line.find('\t', start);
    f.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (f.size() < 6) return std::nullopt;
  CookieLine c;
  c.domain = toLowerASCII(f[0]);
  if (!c.domain.empty() && c.domain.front() == '.') c.domain.erase(0, 1);
  c.tailmatch = f[1] == "TRUE";
  c.path = std::string(f[2]);
  c.secure = f[3] == "TRUE";
  std::from_chars(f[4].data(), f[4].data() + f[4].size(), c.expires);
  c.name = std::string(f[5]);
  if (f.size() > 6) c.value = std::string(f[6]);
  return c;
}

bool domainMatches(const CookieLine& c, const std::string& host) {
  if (c.domain == host) return true;
  return c.tailmatch && host.size() > c.domain.size() && host.ends_with(c.domain) &&
         host[host.size() - c.domain.size() - 1] == '.';
}

bool pathMatches(const std::string& cookiePath, const std::string& requestPath) {
  if (cookiePath.empty() || cookiePath == requestPath) return true;
  if (!requestPath.starts_with(cookiePath)) return false;
  return cookiePath.back() == '/' || requestPath[cookiePath.size()] == '/';
}

bool isSessionCookieFor(const CookieLine& c, const CookieTarget& t) {
  return c.name == SessionCookieName && domainMatches(c, t.host);
}

// RFC 6265 cookie-octet: what a cookie value may hold without quoting.
bool validCookieValue(std::string_view v) {
  for (unsigned char c : v) {
    if (c < 0x21 || c > 0x7e || c == '"' || c == ',' || c == ';' || c == '\\') return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> Client::SessionToken() {
  std::lock_guard lock(mu);
  auto target = cookieTarget(baseURL_);
  if (!target) return std::nullopt;
  const long long now = static_cast<long long>(std::time(nullptr));
  std::vector<CookieLine> found;
  for (const auto& line : transport_->cookieLines()) {
    auto c = parseCookieLine(line);
    if (!c || !isSessionCookieFor(*c, *target) || !pathMatches(c->path, target->path)) continue;
    if (c->secure && !target->https) continue;
    if (c->expires != 0 && c->expires <= now) continue;
    found.push_back(std::move(*c));
  }
  // The most specific path first, as a request would send them.
  std::stable_sort(found.begin(), found.end(),
                   [](const CookieLine& a, const CookieLine& b) { return a.path.size() > b.path.size(); });
  for (const auto& c : found) {
    if (!c.value.empty()) return c.value;
  }
  return std::nullopt;
}

Status Client::RestoreSessionToken(std::string_view token) {
  std::lock_guard lock(mu);
  const std::string value = trimSpace(token);
  if (value.empty()) return fail("session token is empty");
  auto target = cookieTarget(baseURL_);
  if (!target) return fail(target.error());
  // The value goes into the jar's line format and into request headers.
  if (!validCookieValue(value)) return fail("session token is invalid");
  // A host-only cookie (no domain) for the whole site, never sent to scripts;
  // secure exactly when the service is reached over https.
  std::string line = "#HttpOnly_" + target->host + "\tFALSE\t/\t" + (target->https ? "TRUE" : "FALSE") + "\t0\t" +
                     std::string(SessionCookieName) + "\t" + value;
  transport_->addCookieLine(line);
  return {};
}

void Client::clearSessionLocked() {
  csrfToken.clear();
  auto target = cookieTarget(baseURL_);
  if (!target) return;
  // Removing a single cookie from libcurl's jar is not dependable, so the jar
  // is rebuilt without every session cookie that requests to this host carry.
  auto lines = transport_->cookieLines();
  std::vector<std::string> keep;
  for (const auto& line : lines) {
    auto c = parseCookieLine(line);
    if (c && isSessionCookieFor(*c, *target)) continue;
    keep.push_back(line);
  }
  if (keep.size() == lines.size()) return;
  transport_->clearCookies();
  for (const auto& line : keep) transport_->addCookieLine(line);
}

}  // namespace quorvel::accountclient

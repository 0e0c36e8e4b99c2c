#include "relayclient/proxy.h"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <sstream>

#include "base/platform_text.h"
#include "base/strings.h"

namespace quorvel::relayclient {

namespace {

std::string env(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    if (auto v = getEnv(name); v && !v->empty()) return *v;
  }
  return {};
}

// Expects a host without brackets, since make_address rejects "[::1]". Names are not resolved:
// only "localhost" itself counts.
bool isLoopback(const std::string& host) {
  if (toLowerASCII(host) == "localhost") return true;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

// Host without IPv6 brackets, lower case.
std::string bareHost(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return toLowerASCII(host);
}

}  // namespace

bool noProxyMatches(const std::string& noProxy, const std::string& hostIn, std::uint16_t port) {
  const std::string host = bareHost(hostIn);
  std::stringstream list(noProxy);
  std::string entry;
  while (std::getline(list, entry, ',')) {
    entry = toLowerASCII(trimSpace(entry));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // Optional ":port" (not inside a bare IPv6 literal).
    std::string entryHost = entry;
    // A single colon splits off a port, as in "example.com:8443"; "::1" has several and stays
    // whole.
    if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
      std::string p = entry.substr(colon + 1);
      entryHost = entry.substr(0, colon);
      // Ports are compared as text, so "0443" does not match port 443.
      if (p != std::to_string(port)) continue;
    } else if (entry.front() == '[') {
      auto close = entry.find(']');
      // In "[::1]:8443" the bracket closes at index 4, so the port text starts at index 6.
      if (close != std::string::npos && close + 1 < entry.size() && entry[close + 1] == ':') {
        if (entry.substr(close + 2) != std::to_string(port)) continue;
        entryHost = entry.substr(0, close + 1);
      }
    }
    entryHost = bareHost(entryHost);
    if (entryHost.empty()) continue;
    if (entryHost.front() == '.') {
      // ".example.com" matches subdomains only.
      if (host.size() > entryHost.size() && host.ends_with(entryHost)) return true;
      continue;
    }
    if (host == entryHost) return true;
    // Entry "example.com" also covers "api.example.com"; the added dot keeps "badexample.com" out.
    if (host.size() > entryHost.size() && host.ends_with("." + entryHost)) return true;
  }
  return false;
}

Result<std::optional<ProxyTarget>> proxyFor(const std::string& scheme, const std::string& host, std::uint16_t port) {
  std::string raw = scheme == "wss" ? env("https_proxy", "HTTPS_PROXY") : env("http_proxy", "HTTP_PROXY");
  if (raw.empty()) raw = env("all_proxy", "ALL_PROXY");
  raw = trimSpace(raw);
  if (raw.empty()) return std::optional<ProxyTarget>{};
  if (isLoopback(bareHost(host))) return std::optional<ProxyTarget>{};
  if (noProxyMatches(env("no_proxy", "NO_PROXY"), host, port)) return std::optional<ProxyTarget>{};

  if (raw.find("://") == std::string::npos) raw = "http://" + raw;
  auto url = boost::urls::parse_uri(raw);
  if (!url) return fail("invalid proxy address: " + url.error().message());
  std::string proxyScheme = toLowerASCII(url->scheme());
  if (proxyScheme != "http") return fail("unsupported proxy scheme: " + proxyScheme);
  ProxyTarget target;
  target.host = bareHost(std::string(url->host()));
  if (target.host.empty()) return fail("invalid proxy address: missing host");
  target.port = 80;
  if (url->has_port()) {
    // port_number() gives 0 also for an empty port or one too large for 16 bits, so these fail
    // here too.
    if (url->port_number() == 0) return fail("invalid proxy address: bad port");
    target.port = url->port_number();
  }
  // userinfo() removes percent-encoding: "a%40b" is stored as "a@b".
  if (url->has_userinfo()) target.userinfo = std::string(url->userinfo());
  return std::optional<ProxyTarget>(std::move(target));
}

}  // namespace quorvel::relayclient

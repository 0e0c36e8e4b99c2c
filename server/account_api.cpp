/*
 * Answers account requests as plain values, without touching a socket. Handle matches the path and
 * then the method against a fixed table, looks up the session named by the cookie, and lets each
 * endpoint add its own checks for a signed-in user or a CSRF token. A login first passes the cheap
 * checks of RefuseLogin, then costs one password verification, and a failure is charged to the
 * login limiter. Sessions, users and tokens live in Accounts, to which this class keeps only a
 * reference. A store error becomes a 503 whose details go to the log line and not to the client.
 */
#include "account_api.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "base/json_depth.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "passwords.h"

namespace quorvel::server {
namespace {

using json = nlohmann::ordered_json;

APIResponse ok(const json& body) {
  return APIResponse{200, body.dump(), {}, {}};
}

// HttpOnly keeps page scripts from reading the id, and SameSite=Lax keeps browsers from sending it
// with cross-site POSTs. A lifetime of one hour gives Max-Age=3600.
std::string sessionCookie(const std::string& id, std::chrono::seconds maxAge, bool secure) {
  std::string c = std::string(SessionCookieName) + "=" + id +
                  "; Path=/; HttpOnly; SameSite=Lax; Max-Age=" + std::to_string(maxAge.count());
  if (secure) c += "; Secure";
  return c;
}

// Max-Age=0 makes the browser drop the cookie. The name and path must equal those in
// sessionCookie, or the browser keeps the old one.
std::string clearCookie(bool secure) {
  std::string c = std::string(SessionCookieName) + "=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0";
  if (secure) c += "; Secure";
  return c;
}

// Status and emailVerified are fixed here; whether the account may use the relay is told by
// subscriptionJSON.
json userJSON(const User& u) {
  return json{{"accountUuid", u.AccountID},
              {"email", u.Email},
              {"displayName", u.DisplayName},
              {"status", "active"},
              {"emailVerified", true}};
}

// The user must have a plan, since the pointer is followed unchecked.
json subscriptionJSON(const User& u) {
  const Plan& p = *u.UserPlan;
  bool active = u.Status == "active";
  // A plan without a bandwidth figure is unlimited and sends a null value.
  json bandwidth = p.BandwidthMBps ? json{{"value", *p.BandwidthMBps}, {"unit", "mb/s"}, {"unlimited", false}}
                                   : json{{"value", nullptr}, {"unlimited", true}};
  json ports = json::array();
  // Labels follow the position in the list: the first port is "A", the second "B". Reordering the
  // ports therefore renames them.
  for (std::size_t i = 0; i < u.FixedPorts.size(); ++i) {
    ports.push_back(json{
        {"label", std::string(1, static_cast<char>('A' + i))}, {"port", u.FixedPorts[i]}, {"status", "allocated"}});
  }
  return json{{"service", {{"key", "relay"}, {"displayName", "Quorvel Port Relay"}}},
              {"status", u.Status},
              {"reason", active || u.Reason.empty() ? json(nullptr) : json(u.Reason)},
              {"plan", {{"key", p.Key}, {"displayName", p.DisplayName}}},
              {"sourceType", "local"},
              {"effectiveUntil", u.EffectiveUntil.empty() ? json(nullptr) : json(u.EffectiveUntil)},
              {"limits",
               {{"bandwidth", bandwidth},
                {"relayCount", {{"value", p.RelayCount}, {"unlimited", false}}},
                {"fixedPortCount", {{"value", p.FixedPortCount}, {"unlimited", false}}}}},
              {"fixedPorts", ports}};
}

// The path of a request target, without query or fragment.
std::string pathOf(const std::string& target) {
  // Without a "?" or "#" the search gives npos and the whole target is kept; "/healthz?x=1"
  // becomes "/healthz".
  return target.substr(0, target.find_first_of("?#"));
}

struct Route {
  const char* path;
  const char* method;
};

// One method per path, matched exactly, so a trailing slash is a 404. A new entry also needs its
// own branch in Handle, or it falls through to the 404 at the end.
constexpr Route kRoutes[] = {
    {"/api/auth/csrf", "GET"},
    {"/api/auth/relay-client/login", "POST"},
    {"/api/account/me", "GET"},
    {"/api/relay/subscription", "GET"},
    {"/api/relay/client-token", "POST"},
    {"/api/auth/logout", "POST"},
    {"/healthz", "GET"},
};

// An e-mail address as the log shows it: at most 254 characters, and
// nothing but printable ASCII other than the space, so that one line stays
// one line and a log filter cannot be fooled into reading another address.
std::string loggableEmail(std::string_view email) {
  std::string out;
  for (char c : email.substr(0, 254)) out += (c > ' ' && c < 0x7f) ? c : '?';
  return out.empty() ? "?" : out;
}

// Whole seconds, rounded up, for a Retry-After header.
std::string retryAfterSeconds(std::chrono::steady_clock::duration d) {
  // A wait of 1.2 seconds gives "2". Rounding down would invite the client back while it is still
  // refused.
  auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  return std::to_string(std::max<std::int64_t>(s, 1));
}

// A string member of a login body whose members RefuseLogin checked: absent
// and null read as empty.
std::string stringField(const json& body, const char* key) {
  auto it = body.find(key);
  return it == body.end() || !it->is_string() ? std::string() : it->get<std::string>();
}

}  // namespace

// The result is the key under which failed logins are counted, so RefuseLogin and Handle must both
// pass the peer through here.
std::string AddressGroup(std::string_view address) {
  std::string text(address);
  in6_addr a6{};
  // A dotted IPv4 address does not parse as IPv6 either, so it leaves here as it came.
  if (::inet_pton(AF_INET6, text.c_str(), &a6) != 1) return text;
  char buf[INET6_ADDRSTRLEN] = {};
  // The last four of the sixteen bytes are the IPv4 address; a mapped peer thus shares its count
  // with the plain form.
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    ::inet_ntop(AF_INET, a6.s6_addr + 12, buf, sizeof buf);
    return buf;
  }
  // Clears the lower 64 bits, so that changing the host part of the address does not give a fresh
  // count.
  std::memset(a6.s6_addr + 8, 0, 8);
  ::inet_ntop(AF_INET6, &a6, buf, sizeof buf);
  return std::string(buf) + "/64";
}

// Uses the same path rule as Handle, so a query string does not keep a login out of the hash lane.
bool AccountAPI::HashesPassword(const APIRequest& req) {
  return req.Method == "POST" && pathOf(req.Target) == "/api/auth/relay-client/login";
}

// The first non-empty value under the name wins: looking for s in "a=1; s=; s=xyz" gives "xyz".
// Names are compared with case.
std::string CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string_view part = header.substr(0, semi);
    // The rest of the header is set before any continue, so that each pass consumes a part and the
    // loop ends.
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    auto eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = part.substr(0, eq);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    if (key == name) {
      std::string_view value = part.substr(eq + 1);
      while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
      if (!value.empty()) return std::string(value);
    }
  }
  return {};
}

// The dump throws on text that is not valid UTF-8, so client input must not go into code or
// message unchecked.
APIResponse AccountAPI::Error(int status, std::string code, std::string message) {
  json body{{"error", {{"code", std::move(code)}, {"message", std::move(message)}}}};
  return APIResponse{status, body.dump(), {}, {}};
}

// Nothing returned means the request may go on. A missing header is told apart from a wrong one,
// but a missing session answers like a wrong token.
std::optional<APIResponse> AccountAPI::csrfRefusal(const APIRequest& req, const std::optional<SessionInfo>& session) {
  if (req.CSRF.empty()) return Error(403, "csrf_required", "the X-CSRF-Token header is required");
  // The lengths must be equal before the comparison, which reads the same number of bytes from
  // both. It takes constant time, so the answer's delay does not show how much of a guess was
  // right.
  if (!session || req.CSRF.size() != session->CSRFToken.size() ||
      CRYPTO_memcmp(req.CSRF.data(), session->CSRFToken.data(), req.CSRF.size()) != 0) {
    return Error(403, "csrf_mismatch", "the CSRF token does not match the session");
  }
  return std::nullopt;
}

APIResponse AccountAPI::StoreFailure(const Err& err) {
  APIResponse r = Error(503, "service_unavailable", "the account service cannot reach its data; try again later");
  r.RetryAfter = "5";
  r.LogLine = "account store: " + err.text();
  return r;
}

// Looks up the session and parses the body itself, so it can run before Handle. Handle calls it
// again, so the checks hold there too, with the limiter as it stands by then.
std::optional<APIResponse> AccountAPI::RefuseLogin(const APIRequest& req) {
  auto session = accounts_.FindSession(CookieValue(req.Cookie, SessionCookieName));
  if (!session) return StoreFailure(session.error());
  // A login needs a session before anyone is signed in: the client first gets its cookie and token
  // from /api/auth/csrf.
  if (auto e = csrfRefusal(req, *session)) return e;
  // Deep nesting is refused unparsed: copying the value would recurse once
  // per level.
  if (!jsonDepthWithin(req.Body)) return Error(400, "bad_request", "the body is nested deeper than 64 levels");
  // With exceptions turned off, malformed text gives a discarded value, which the next line
  // refuses.
  const json body = json::parse(req.Body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return Error(400, "bad_request", "the body must be a JSON object");
  // Absent and null members pass here and read as empty later, so a missing e-mail is answered
  // "required" while a number is answered "must be strings".
  for (const char* key : {"email", "password", "recaptchaToken"}) {
    auto it = body.find(key);
    if (it != body.end() && !it->is_null() && !it->is_string()) {
      return Error(400, "bad_request", "email, password and recaptchaToken must be strings");
    }
  }
  const std::string email = stringField(body, "email");
  if (email.empty() || stringField(body, "password").empty()) return Error(400, "bad_request", "email and password are required");
  // Failed logins are counted per source address and per address tried
  // (known or not); past the limit a login is refused before any hash.
  if (auto wait = accounts_.loginLimiter().Wait(AddressGroup(req.Peer), toLowerASCII(trimSpace(email)));
      wait.count() > 0) {
    // Asking the limiter charges nothing; only a failed verification in Handle does.
    APIResponse r = Error(429, "too_many_requests", "too many failed logins; try again later");
    r.RetryAfter = retryAfterSeconds(wait);
    return r;
  }
  return std::nullopt;
}

APIResponse AccountAPI::Handle(const APIRequest& req) {
  const std::string path = pathOf(req.Target);
  const Route* route = nullptr;
  for (const auto& r : kRoutes) {
    if (path == r.path) route = &r;
  }
  if (!route) return Error(404, "not_found", "no such endpoint");
  // The path exists, so the answer is 405 and names the right method in Allow.
  if (req.Method != route->method) {
    auto r = Error(405, "method_not_allowed", std::string("use ") + route->method);
    r.Allow = route->method;
    return r;
  }
  // Answered before the session lookup, so a failing store does not affect it.
  if (path == "/healthz") return ok(json{{"status", "ok"}});

  const std::string cookie = CookieValue(req.Cookie, SessionCookieName);
  auto found = accounts_.FindSession(cookie);
  // Only a store failure stops here. A missing, unknown or expired session is an empty optional,
  // which each endpoint judges for itself.
  if (!found) return StoreFailure(found.error());
  std::optional<SessionInfo> session = std::move(*found);
  const auto csrfError = [&] { return csrfRefusal(req, session); };
  const auto needUser = [&]() -> std::optional<APIResponse> {
    // An anonymous session is not enough: it exists but has no user.
    if (!session || !session->SignedIn) return Error(401, "unauthorized", "sign in first");
    return std::nullopt;
  };

  if (path == "/api/auth/csrf") {
    APIResponse r;
    // A live session keeps its token and gets no new cookie, so repeated calls do not invalidate a
    // token the client already holds.
    if (!session) {
      session = accounts_.CreateSession();
      r.SetCookies.push_back(sessionCookie(session->ID, accounts_.settings().AnonymousSessionLifetime, req.Secure));
    }
    r.Status = 200;
    r.Body = json{{"csrfToken", session->CSRFToken}, {"recaptcha", {{"enabled", false}}}}.dump();
    return r;
  }

  if (path == "/api/auth/relay-client/login") {
    if (auto refused = RefuseLogin(req)) return *refused;
    const json body = json::parse(req.Body, nullptr, false);  // checked by RefuseLogin
    const std::string email = stringField(body, "email"), password = stringField(body, "password");
    // The limiter key must be formed exactly as in RefuseLogin, or failures would be counted under
    // a key that is never checked.
    const std::string account = toLowerASCII(trimSpace(email));
    // Read now: a password changed or a user removed by a command counts
    // at once.
    auto found = accounts_.FindUser(email);
    if (!found) return StoreFailure(found.error());
    const std::shared_ptr<const User> user = std::move(*found);
    // Unknown addresses cost a hash computation too, so that timing does not
    // tell which addresses have accounts.
    static const std::string dummy = HashPassword("quorvel-unknown-user").value_or("");
    // The result against the dummy hash is ignored, since a missing user fails the next check
    // whatever it says.
    auto match = VerifyPassword(password, user ? user->PasswordHash : dummy);
    // An unknown address, a wrong password and a verification error share one answer and one
    // charge, so the client cannot tell them apart.
    if (!user || !match || !*match) {
      accounts_.loginLimiter().Failed(AddressGroup(req.Peer), account);
      APIResponse r = Error(401, "bad_credentials", "the e-mail address or password is wrong");
      r.LogLine = "quorvel-server: login failed for " + loggableEmail(account) + " from " +
                  (req.Peer.empty() ? std::string("?") : req.Peer);
      return r;
    }
    // Signing in gives a new session id and CSRF token in place of the old ones, so an id known
    // before the login is worth nothing after it. The client must go on with the token from this
    // answer.
    auto fresh = accounts_.SignIn(session ? session->ID : std::string(), user);
    if (!fresh) return StoreFailure(fresh.error());
    APIResponse r = ok(json{{"user", userJSON(*user)}, {"csrfToken", fresh->CSRFToken}});
    r.SetCookies.push_back(sessionCookie(fresh->ID, accounts_.settings().SessionLifetime, req.Secure));
    return r;
  }

  if (path == "/api/account/me") {
    if (auto e = needUser()) return *e;
    return ok(json{{"user", userJSON(*session->SignedIn)}});
  }

  if (path == "/api/relay/subscription") {
    if (auto e = needUser()) return *e;
    return ok(subscriptionJSON(*session->SignedIn));
  }

  if (path == "/api/relay/client-token") {
    if (auto e = needUser()) return *e;
    // Issuing a token changes state, so a cookie alone is not enough, unlike for the two GET
    // endpoints above.
    if (auto e = csrfError()) return *e;
    const User& u = *session->SignedIn;
    if (u.Status != "active") {
      if (u.Reason == "service_disabled") {
        return Error(503, "relay_service_unavailable", "the relay service is disabled for this account");
      }
      return Error(403, "relay_not_subscribed", "the account has no active relay subscription");
    }
    auto t = accounts_.IssueRelayToken(u);
    if (!t) return StoreFailure(t.error());
    // Rounds down and stops at 0: 59.7 seconds left are told as 59, so the client does not count
    // on more time than there is.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(t->ExpiresAt - SystemClock::now()).count();
    return ok(json{{"tokenType", "Bearer"},
                   {"token", t->Token},
                   {"expiresAt", formatRFC3339(t->ExpiresAt)},
                   {"expiresInSeconds", std::max<std::int64_t>(seconds, 0)}});
  }

  if (path == "/api/auth/logout") {
    // This check also refuses a request without a session, which is why the session can be used
    // below.
    if (auto e = csrfError()) return *e;
    if (auto s = accounts_.DeleteSession(session->ID); !s) return StoreFailure(s.error());
    APIResponse r{204, {}, {clearCookie(req.Secure)}, {}};
    return r;
  }

  return Error(404, "not_found", "no such endpoint");
}

}  // namespace quorvel::server

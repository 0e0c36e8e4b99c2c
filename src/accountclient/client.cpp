#include "accountclient/client.h"

#include <boost/url/parse.hpp>
#include <functional>
#include <spanstream>

#include "accountclient/transport.h"
#include "base/json_depth.h"
#include "base/platform_text.h"
#include "base/strings.h"

namespace quorvel::accountclient {

using nlohmann::json;
using nlohmann::ordered_json;

// One request to the service and how its answer is read.
struct Client::Exchange {
  const char* method = "GET";
  const char* path = "";
  std::optional<ordered_json> body;
  // Reads a success body; none means the body is read and thrown away.
  std::function<Status(const json&)> decode;
  bool csrf = false;
};

namespace {

// The text of a JSON library error without its "[json.exception...] " tag
// and without the "last read" excerpt: that is a copy of the service's bytes,
// up to the whole answer, and need not even be valid UTF-8.
std::string jsonErrorText(const json::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  if (auto excerpt = text.find("; last read: "); excerpt != std::string_view::npos) text = text.substr(0, excerpt);
  return std::string(text);
}

// The first JSON value of `body`; what follows it is not looked at. A body
// nested deeper than MaxJSONDepth is refused unparsed: copying the value
// would recurse once per level.
Result<json> parseFirstValue(const std::string& body) {
  if (!jsonDepthWithin(body)) return fail("json nested deeper than 64 levels");
  std::ispanstream in(std::span<const char>(body.data(), body.size()));
  json j;
  try {
    in >> j;
  } catch (const json::exception& e) {
    return fail(jsonErrorText(e));
  }
  return j;
}

// Code and message of the service's error body {"error":{"code","message"}};
// any other shape counts as neither.
std::pair<std::string, std::string> errorBodyFields(const std::string& body) {
  auto parsed = parseFirstValue(body);
  if (!parsed || !(parsed->is_object() || parsed->is_null())) return {};
  if (parsed->is_null()) return {};
  auto err = parsed->find("error");
  if (err == parsed->end() || err->is_null()) return {};
  if (!err->is_object()) return {};
  std::string code, message;
  for (auto [key, out] : {std::pair{"code", &code}, std::pair{"message", &message}}) {
    auto it = err->find(key);
    if (it == err->end() || it->is_null()) continue;
    if (!it->is_string()) return {};
    *out = it->get<std::string>();
  }
  return {code, message};
}

APIError apiErrorFor(long status, const std::string& body) {
  auto [code, message] = errorBodyFields(body);
  APIError e;
  e.StatusCode = static_cast<int>(status);
  e.Code = code.empty() ? "http_" + std::to_string(status) : code;
  e.Message = message.empty() ? std::string(statusText(e.StatusCode)) : message;
  return e;
}

// A header value that cannot be sent as it stands (line breaks, controls).
bool badHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  }
  return false;
}

template <typename T>
std::function<Status(const json&)> into(T& out) {
  return [&out](const json& j) { return fromJSON(j, out); };
}

}  // namespace

Client::Client(std::string baseURL, std::unique_ptr<detail::Transport> transport)
    : baseURL_(std::move(baseURL)), transport_(std::move(transport)) {}

Client::~Client() = default;

Result<std::shared_ptr<Client>> Client::New(std::string_view baseURL, const std::optional<HTTPClient>& httpClient,
                                            std::chrono::milliseconds timeout) {
  if (baseURL.empty()) return fail("account base url is required");
  auto parsed = boost::urls::parse_uri_reference(baseURL);
  if (!parsed) return failWrap("account base url is invalid", Err::New(parsed.error().message()));
  const std::string scheme = toLowerASCII(parsed->scheme());
  if (scheme != "http" && scheme != "https") return fail("account base url scheme must be http or https");
  if (!parsed->has_authority() || parsed->encoded_host().empty()) return fail("account base url host is required");

  detail::TransportSettings settings;
  if (httpClient) {
    settings.timeout = httpClient->Timeout;
    settings.caFile = httpClient->CAFile;
    settings.proxy = httpClient->Proxy;
  } else {
    settings.timeout = DefaultTimeout;
  }
  if (timeout.count() > 0) settings.timeout = timeout;
  // Deployments and tests point the whole program at their own trust store
  // through SSL_CERT_FILE; libcurl does not read that variable itself.
  if (settings.caFile.empty()) {
    if (auto file = getEnv("SSL_CERT_FILE"); file && !file->empty()) settings.caFile = *file;
  }
  auto transport = detail::Transport::create(settings);
  if (!transport) return fail(transport.error());

  std::string base(baseURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return std::shared_ptr<Client>(new Client(std::move(base), std::move(*transport)));
}

Status Client::doLocked(const Context& ctx, const Exchange& ex) {
  detail::Request req;
  req.method = ex.method;
  if (ex.body) {
    try {
      req.body = ex.body->dump();
    } catch (const json::exception& e) {
      return failWrap("encode request", Err::New(jsonErrorText(e)));
    }
  }
  req.url = baseURL_ + ex.path;
  req.headers.emplace_back("Accept: application/json");
  if (ex.body) req.headers.emplace_back("Content-Type: application/json");
  if (ex.csrf) {
    if (csrfToken.empty()) return fail("csrf token is required");
    // A token that would break the header is never sent.
    if (badHeaderValue(csrfToken)) return fail("account request failed");
    req.headers.push_back(std::string(CSRFHeaderName) + ": " + csrfToken);
  }
  req.successLimit = MaxResponseBytes;
  req.errorLimit = MaxErrorBytes;
  req.keepSuccessBody = static_cast<bool>(ex.decode);

  auto res = transport_->perform(ctx, req);
  if (!res) return fail(res.error());
  const detail::Response& r = *res;
  if (r.status < 200 || r.status > 299) return fail(toErr(apiErrorFor(r.status, r.body)));
  if (!ex.decode) return {};
  auto value = parseFirstValue(r.body);
  if (!value) {
    // A body that broke off is reported by why it broke off.
    return failWrap("decode response", r.readError ? *r.readError : value.error());
  }
  auto decoded = ex.decode(*value);
  if (!decoded) return failWrap("decode response", decoded.error());
  return {};
}

Result<std::string> Client::csrfStepLocked(const Context& ctx) {
  CSRFResponse out;
  Exchange ex;
  ex.method = "GET";
  ex.path = "/api/auth/csrf";
  ex.decode = into(out);
  if (auto st = doLocked(ctx, ex); !st) return fail(st.error());
  if (out.CSRFToken.empty()) return fail("csrf token missing");
  csrfToken = out.CSRFToken;
  recaptcha = out.Recaptcha;
  return csrfToken;
}

Result<std::string> Client::FetchCSRF(const Context& ctx) {
  std::lock_guard lock(mu);
  return csrfStepLocked(ctx);
}

RecaptchaConfig Client::RecaptchaConfig() {
  std::lock_guard lock(mu);
  return recaptcha;
}

Result<LoginResponse> Client::Login(const Context& ctx, std::string_view email, std::string_view password,
                                    std::string_view recaptchaToken) {
  std::lock_guard lock(mu);
  if (csrfToken.empty()) {
    if (auto st = csrfStepLocked(ctx); !st) return fail(st.error());
  }
  ordered_json body = ordered_json::object();
  body["email"] = email;
  body["password"] = password;
  if (!recaptchaToken.empty()) body["recaptchaToken"] = recaptchaToken;

  LoginResponse out;
  Exchange ex;
  ex.method = "POST";
  ex.path = "/api/auth/relay-client/login";
  ex.body = std::move(body);
  ex.decode = into(out);
  ex.csrf = true;
  if (auto st = doLocked(ctx, ex); !st) return fail(st.error());
  if (out.CSRFToken.empty()) return fail("login csrf token missing");
  csrfToken = out.CSRFToken;
  return out;
}

Result<MeResponse> Client::Me(const Context& ctx) {
  std::lock_guard lock(mu);
  MeResponse out;
  Exchange ex;
  ex.path = "/api/account/me";
  ex.decode = into(out);
  if (auto st = doLocked(ctx, ex); !st) return fail(st.error());
  return out;
}

Result<SubscriptionResponse> Client::Subscription(const Context& ctx) {
  std::lock_guard lock(mu);
  SubscriptionResponse out;
  Exchange ex;
  ex.path = "/api/relay/subscription";
  ex.decode = into(out);
  if (auto st = doLocked(ctx, ex); !st) return fail(st.error());
  return out;
}

Result<ClientTokenResponse> Client::IssueRelayToken(const Context& ctx) {
  std::lock_guard lock(mu);
  if (csrfToken.empty()) {
    if (auto st = csrfStepLocked(ctx); !st) return fail(st.error());
  }
  ClientTokenResponse out;
  Exchange ex;
  ex.method = "POST";
  ex.path = "/api/relay/client-token";
  ex.body = ordered_json::object();
  ex.decode = into(out);
  ex.csrf = true;
  auto st = doLocked(ctx, ex);
  if (!st && isCSRFError(st.error())) {
    // The service forgot or rotated our token: fetch a fresh one and try
    // exactly once more.
    if (auto fresh = csrfStepLocked(ctx); !fresh) return fail(fresh.error());
    out = ClientTokenResponse{};
    st = doLocked(ctx, ex);
  }
  if (!st) return fail(st.error());
  if (out.Token.empty()) return fail("relay token missing");
  return out;
}

Status Client::Logout(const Context& ctx) {
  std::lock_guard lock(mu);
  if (csrfToken.empty()) {
    if (auto st = csrfStepLocked(ctx); !st) return fail(st.error());
  }
  Exchange ex;
  ex.method = "POST";
  ex.path = "/api/auth/logout";
  ex.body = ordered_json::object();
  ex.csrf = true;
  auto st = doLocked(ctx, ex);
  clearSessionLocked();
  return st;
}

void Client::ClearSession() {
  std::lock_guard lock(mu);
  clearSessionLocked();
}

}  // namespace quorvel::accountclient

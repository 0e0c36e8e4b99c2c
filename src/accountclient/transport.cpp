#include "accountclient/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string_view>

#include "accountclient/transport_platform.h"
#include "base/strings.h"

namespace quorvel::accountclient::detail {

namespace {

const char* const kRequestFailed = "account request failed";

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one transfer, seen by the callbacks.
struct Transfer {
  const Request* req = nullptr;
  const Context* ctx = nullptr;
  long status = 0;            // status of the answer being read
  bool headComplete = false;  // a final (not 1xx) answer's head arrived
  std::string body;
  std::size_t limit = 0;
  bool keep = true;
  bool limitReached = false;
};

size_t onHeader(char* data, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t len = size * count;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after an interim 1xx): what was read of an
    // earlier one does not count.
    long code = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        code = code * 10 + (line[i] - '0');
        if (code > 999) break;
      }
    }
    t->status = code;
    t->headComplete = false;
    t->body.clear();
    t->limitReached = false;
    const bool success = code >= 200 && code <= 299;
    t->limit = success ? t->req->successLimit : t->req->errorLimit;
    t->keep = !success || t->req->keepSuccessBody;
  } else if (line == "\r\n" || line == "\n") {
    if (t->status >= 200) t->headComplete = true;
  }
  return len;
}

size_t onBody(char* data, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t len = size * count;
  if (!t->keep) return len;
  const size_t room = t->limit > t->body.size() ? t->limit - t->body.size() : 0;
  if (len > room) {
    // Nothing beyond the limit is held: keep what fits and stop the transfer.
    t->body.append(data, room);
    t->limitReached = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(userdata);
  return t->ctx->done() ? 1 : 0;
}

}  // namespace

Result<std::unique_ptr<Transport>> Transport::create(const TransportSettings& settings) {
  globalInit();
  CURL* h = curl_easy_init();
  if (h == nullptr) return fail("account http client could not be created");
  std::unique_ptr<Transport> t(new Transport());
  t->easy_ = h;
  t->settings_ = settings;

  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // In-memory cookie engine: nothing is read from or written to disk.
  curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed by perform(), which checks each target first.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_USERAGENT, "QuorvelPortRelay");
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  // Through an HTTP proxy, the proxy's answer to the tunnel request is not
  // the service's answer: keep it away from the header callback, so that a
  // refused tunnel or a failure behind it is a failed request.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  useSystemTrust(h);
  if (!settings.caFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, settings.caFile.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, settings.caFile.c_str());
  }
  if (settings.proxy) curl_easy_setopt(h, CURLOPT_PROXY, settings.proxy->c_str());
  return t;
}

Transport::~Transport() {
  if (easy_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(easy_));
}

namespace {

// Scheme, host and port of a URL, lower-cased, the port filled in from the
// scheme; none when the URL does not parse.
std::optional<std::string> originOf(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<std::string> out;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out = toLowerASCII(scheme) + "://" + toLowerASCII(host) + ":" + port;
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return out;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Redirects followed within one request, as many as browsers allow at least.
constexpr int kMaxRedirects = 10;

}  // namespace

Result<Response> Transport::perform(const Context& ctx, const Request& req) {
  {
    CURLU* u = curl_url();
    if (u == nullptr) return failWrap("create request", Err::New("out of memory"));
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, req.url.c_str(), 0);
    curl_url_cleanup(u);
    if (rc != CURLUE_OK) return failWrap("create request", Err::New(curl_url_strerror(rc)));
  }
  const std::optional<std::string> origin = originOf(req.url);

  curl_slist* list = nullptr;
  for (const auto& line : req.headers) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) {
      curl_slist_free_all(list);
      return failWrap("create request", Err::New("out of memory"));
    }
    list = next;
  }
  // No "Expect: 100-continue" round trip for larger bodies.
  if (curl_slist* next = curl_slist_append(list, "Expect:")) list = next;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, curl_slist_free_all);

  // One time limit for the whole request, redirects included.
  std::optional<Context::Clock::time_point> deadline = ctx.deadline();
  if (settings_.timeout.count() > 0) {
    auto own = Context::Clock::now() + settings_.timeout;
    if (!deadline || own < *deadline) deadline = own;
  }

  Hop hop{req.method, req.url, req.body};
  for (int redirects = 0;; ++redirects) {
    auto res = performHop(ctx, req, hop, headers.get(), deadline);
    if (!res) return res;
    // Only redirects within the service's own origin (same scheme, host and
    // port) are followed: the request's body (a password, a reCAPTCHA token)
    // and its CSRF header never go to another server, and an https service
    // is never left for plain http. Any other redirect is the answer.
    if (!isRedirect(res->status) || redirects == kMaxRedirects || !origin) return res;
    char* location = nullptr;
    curl_easy_getinfo(static_cast<CURL*>(easy_), CURLINFO_REDIRECT_URL, &location);
    if (location == nullptr) return res;
    std::string next = location;
    if (originOf(next) != origin) return res;
    hop.url = std::move(next);
    // As browsers do: 303 turns any request into a GET, 301 and 302 turn a
    // POST into a GET; 307 and 308 repeat the request as it was.
    if ((res->status == 303 && hop.method != "GET") ||
        ((res->status == 301 || res->status == 302) && hop.method == "POST")) {
      hop.method = "GET";
      hop.body.reset();
    }
  }
}

Result<Response> Transport::performHop(const Context& ctx, const Request& req, const Hop& hop, void* headers,
                                       std::optional<std::chrono::steady_clock::time_point> deadline) {
  CURL* h = static_cast<CURL*>(easy_);
  if (ctx.done()) return fail(kRequestFailed);
  long timeoutMs = 0;
  if (deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now()).count();
    if (left <= 0) return fail(kRequestFailed);
    timeoutMs = static_cast<long>(left);
  }

  Transfer t;
  t.req = &req;
  t.ctx = &ctx;

  curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(headers));
  if (hop.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  } else {
    const std::string& body = hop.body ? *hop.body : std::string();
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method == "POST" ? nullptr : hop.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  CURLcode rc = curl_easy_perform(h);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);

  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.limitReached)) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return Response{status, std::move(t.body), std::nullopt};
  }
  if (!t.headComplete) return fail(kRequestFailed);
  // The answer began but its body could not be read to the end.
  Response r{t.status, std::move(t.body), std::nullopt};
  if (auto why = ctx.err()) {
    r.readError = *why;
  } else {
    r.readError = Err::New(curl_easy_strerror(rc));
  }
  return r;
}

std::vector<std::string> Transport::cookieLines() {
  std::vector<std::string> out;
  curl_slist* list = nullptr;
  if (curl_easy_getinfo(static_cast<CURL*>(easy_), CURLINFO_COOKIELIST, &list) != CURLE_OK) return out;
  for (curl_slist* p = list; p != nullptr; p = p->next) out.emplace_back(p->data);
  curl_slist_free_all(list);
  return out;
}

void Transport::addCookieLine(const std::string& line) {
  curl_easy_setopt(static_cast<CURL*>(easy_), CURLOPT_COOKIELIST, line.c_str());
}

void Transport::clearCookies() {
  curl_easy_setopt(static_cast<CURL*>(easy_), CURLOPT_COOKIELIST, "ALL");
}

}  // namespace quorvel::accountclient::detail

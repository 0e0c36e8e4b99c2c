#include "app_persistence/saved_login.h"

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "app_persistence/data_dir.h"
#include "app_persistence/files.h"
#include "base/json_depth.h"
#include "securestore/securestore.h"

namespace quorvel::app_persistence {

const Err ErrPersistedSessionInvalid = Err::New("persisted session is invalid");

std::string encodePersistedSession(const persistedSession& s) {
  // The ordered variant keeps the keys in insertion order; plain json would sort them.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["version"] = s.Version;
  j["baseUrl"] = s.BaseURL;
  j["email"] = s.Email;
  j["sessionToken"] = s.SessionToken;
  j["savedAt"] = formatRFC3339Local(s.SavedAt, /*fraction=*/true);
  // Without the replace handler, dump throws on invalid UTF-8; with it such bytes become U+FFFD.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<persistedSession> decodePersistedSession(std::string_view text) {
  using nlohmann::json;
  // Deep nesting is refused unparsed: copying the value would recurse once
  // per level.
  if (!jsonDepthWithin(text)) return fail("decode persisted session: nested deeper than 64 levels");
  json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return fail("decode persisted session: not a JSON object");
  persistedSession s;
  // The struct defaults to the current version, so it is cleared first: otherwise a file without
  // "version" would pass the check at the end.
  s.Version = 0;
  // A missing or null key leaves `out` empty and is no error here; whether the field may be empty
  // is decided after all reads.
  auto str = [&](const char* key, std::string& out) -> Status {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return {};
    if (!it->is_string()) return fail(std::string("decode persisted session: \"") + key + "\" is not a string");
    out = it->get<std::string>();
    return {};
  };
  if (auto it = doc.find("version"); it != doc.end() && !it->is_null()) {
    if (!it->is_number_integer()) return fail("decode persisted session: \"version\" is not an integer");
    s.Version = it->get<std::int64_t>();
  }
  std::string savedAt;
  // All four reads run, in this order, while the list is built, so the loop reports the earliest
  // failure and `savedAt` is filled once it ends.
  for (auto st : {str("baseUrl", s.BaseURL), str("email", s.Email), str("sessionToken", s.SessionToken),
                  str("savedAt", savedAt)}) {
    if (!st) return fail(st.error());
  }
  if (!savedAt.empty()) {
    auto t = parseRFC3339(savedAt);
    if (!t) return failWrap("decode persisted session: savedAt", t.error());
    s.SavedAt = *t;
  }
  // Only an empty email is tolerated. A version of the wrong kind, such as "1" in quotes, has
  // already failed above with a different error.
  if (s.Version != PersistedSessionVersion || s.SessionToken.empty() || s.BaseURL.empty()) {
    return fail(ErrPersistedSessionInvalid);
  }
  return s;
}

namespace {

Status save(const persistedSession& session, const Context* ctx) {
  // Checked before sealing, so a malformed address leaves an earlier saved login untouched.
  if (auto u = boost::urls::parse_uri_reference(session.BaseURL); !u) {
    return fail("parse \"" + session.BaseURL + "\": " + u.error().message());
  }
  const std::string plain = encodePersistedSession(session);
  auto sealed = ctx ? securestore::Protect(plain, *ctx) : securestore::Protect(plain);
  if (!sealed) return fail(sealed.error());
  auto path = sessionPath();
  if (!path) return fail(path.error());
  if (auto st = makeDirAll(path->parent_path()); !st) return st;
  return replaceFile(*path, std::string_view(reinterpret_cast<const char*>(sealed->data()), sealed->size()));
}

// Errors pass through unwrapped, so the ErrNotExist inside readFile's error still reaches the
// caller.
Result<persistedSession> load(const Context* ctx) {
  auto path = sessionPath();
  if (!path) return fail(path.error());
  auto bytes = readFile(*path);
  if (!bytes) return fail(bytes.error());
  const auto sealed = std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  auto plain = ctx ? securestore::Unprotect(sealed, *ctx) : securestore::Unprotect(sealed);
  if (!plain) return fail(plain.error());
  return decodePersistedSession(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
}

}  // namespace

Status savePersistedSession(const persistedSession& session) {
  return save(session, nullptr);
}

Status savePersistedSession(const persistedSession& session, const Context& ctx) {
  return save(session, &ctx);
}

Result<persistedSession> loadPersistedSession() {
  return load(nullptr);
}

Result<persistedSession> loadPersistedSession(const Context& ctx) {
  return load(&ctx);
}

Status deletePersistedSession() {
  auto path = sessionPath();
  if (!path) return fail(path.error());
  std::optional<Err> first;
  for (const std::filesystem::path& p : {*path, legacySessionPath()}) {
    if (p.empty()) continue;
    if (auto st = removeFile(p); !st && !first) first = st.error();
  }
  if (first) return fail(*first);
  return {};
}

}  // namespace quorvel::app_persistence

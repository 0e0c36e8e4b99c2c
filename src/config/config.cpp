/*
 * Builds the client configuration by laying TOML text over the built-in defaults and rejecting a
 * result that fails validation. Load reads the file and passes its text to LoadFromString, which
 * decodes it into a default-filled Config and then runs Validate. Failures travel as values: TOML
 * parse exceptions are turned into error text inside decode. Keys that the decoder doesn't look up
 * are ignored without an error.
 */
#include "config/config.h"

#include <toml++/toml.h>

#include <boost/url/parse.hpp>

#include "base/strings.h"
#include "config/read_file.h"
#include "protocol/mode.h"

namespace quorvel::config {

namespace {

// Checks one URL: present, parses (RFC 3986 reference), scheme allowed, has a
// host. `name` is the key in error texts.
Status checkURL(const std::string& value, const char* name, const char* schemeA, const char* schemeB,
                const char* schemeText) {
  std::string n(name);
  if (value.empty()) return fail(n + " is required");
  // A URI reference may be relative, so a bare "relay.example" parses as a path with an empty
  // scheme and is refused by the scheme check below, not as invalid.
  auto parsed = boost::urls::parse_uri_reference(value);
  if (!parsed) {
    return fail(Err::Wrap(n + " is invalid", Err::New("parse \"" + value + "\": " + parsed.error().message())));
  }
  std::string scheme = toLowerASCII(parsed->scheme());
  if (scheme != schemeA && scheme != schemeB) return fail(n + " scheme must be " + schemeText);
  if (!parsed->has_authority() || parsed->encoded_host().empty()) return fail(n + " host is required");
  return {};
}

// Reads one key of a table over the current value. A key of the wrong type
// fails; an absent key keeps the default.
Status readString(const toml::table& t, const char* key, std::string& out, const char* table) {
  const toml::node* node = t.get(key);
  if (!node) return {};
  if (node->is_string()) {
    out = node->as_string()->get();
    return {};
  }
  return fail(std::string("toml: ") + table + "." + key + ": expected a string");
}

// The value stays 64-bit so that Validate sees it whole: 70000 is reported as out of range, not
// cut down to fit a port. A quoted number or a float such as 25565.0 is a type error.
Status readInteger(const toml::table& t, const char* key, std::int64_t& out, const char* table) {
  const toml::node* node = t.get(key);
  if (!node) return {};
  if (node->is_integer()) {
    out = node->as_integer()->get();
    return {};
  }
  return fail(std::string("toml: ") + table + "." + key + ": expected an integer");
}

// An absent table is a success holding null, so callers test twice: first the result, then the
// pointer. The pointer refers into `root` and is valid only while that table lives.
Result<const toml::table*> subTable(const toml::table& root, const char* name) {
  const toml::node* node = root.get(name);
  if (!node) return nullptr;
  if (!node->is_table()) return fail(std::string("toml: ") + name + ": expected a table");
  return node->as_table();
}

Result<Config> decode(std::string_view text, std::string_view source) {
  Config cfg;
  toml::table root;
  try {
    root = toml::parse(text, source);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return fail("toml: line " + std::to_string(where.line) + ", column " + std::to_string(where.column) + ": " +
                std::string(e.description()));
  }
  auto account = subTable(root, "account");
  if (!account) return fail(account.error());
  if (*account) {
    if (auto s = readString(**account, "base_url", cfg.Account.BaseURL, "account"); !s) return fail(s.error());
  }
  auto relay = subTable(root, "relay");
  if (!relay) return fail(relay.error());
  if (*relay) {
    const toml::table& r = **relay;
    // All five reads run, in list order, before the loop looks at the first status; the error
    // returned is then the earliest one in the list.
    for (auto s :
         {readString(r, "url", cfg.Relay.URL, "relay"), readString(r, "local_host", cfg.Relay.LocalHost, "relay"),
          readInteger(r, "local_port", cfg.Relay.LocalPort, "relay"),
          readString(r, "protocol_mode", cfg.Relay.ProtocolMode, "relay"),
          readInteger(r, "public_port", cfg.Relay.PublicPort, "relay")}) {
      if (!s) return fail(s.error());
    }
  }
  return cfg;
}

}  // namespace

Status Config::Validate() const {
  if (auto s = checkURL(Account.BaseURL, "account.base_url", "http", "https", "http or https"); !s) return s;
  if (auto s = checkURL(Relay.URL, "relay.url", "ws", "wss", "ws or wss"); !s) return s;
  if (Relay.LocalHost.empty()) return fail("relay.local_host is required");
  if (Relay.LocalPort < 1 || Relay.LocalPort > 65535) return fail("relay.local_port must be between 1 and 65535");
  if (!protocol::ParseProtocolMode(Relay.ProtocolMode)) {
    return fail("relay.protocol_mode must be tcp_only, udp_only, or tcp_udp");
  }
  // Zero is accepted here, unlike for the local port, because it is the default for a file that
  // sets no public port.
  if (Relay.PublicPort < 0 || Relay.PublicPort > 65535) return fail("relay.public_port must be between 0 and 65535");
  return {};
}

Result<Config> LoadFromString(std::string_view toml, std::string_view source) {
  auto cfg = decode(toml, source);
  if (!cfg) return failWrap("load config", cfg.error());
  // Validation errors already name their key and go out as they are; read and decode errors get
  // the "load config" prefix.
  if (auto s = cfg->Validate(); !s) return fail(s.error());
  return cfg;
}

Result<Config> Load(const std::string& path) {
  auto data = detail::readConfigFile(path);
  if (!data) return failWrap("load config", data.error());
  return LoadFromString(*data, path);
}

}  // namespace quorvel::config

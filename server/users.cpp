#include "users.h"

#include <openssl/sha.h>
#include <toml++/toml.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "base/strings.h"
#include "passwords.h"

namespace quorvel::server {

const std::vector<Plan>& Plans() {
  // User records hold raw pointers into this table, so its elements must stay where they are;
  // being static and const, it is built once and never resized.
  static const std::vector<Plan> plans = {
      {"free", "relay_free", "無料プラン", 1, 0, 0.2},
      {"standard", "relay_standard", "スタンダードプラン", 3, 2, 10.0},
      {"pro", "relay_pro", "プロプラン", 9, 3, std::nullopt},
  };
  return plans;
}

const Plan* FindPlan(std::string_view name) {
  for (const auto& p : Plans()) {
    if (p.Name == name) return &p;
  }
  return nullptr;
}

std::string AccountIDForEmail(std::string_view email) {
  // Lower-casing first gives spellings that differ only in ASCII case one id. Surrounding spaces
  // are not removed here, so callers trim beforehand.
  std::string lower = toLowerASCII(email);
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(lower.data()), lower.size(), d);
  // The top four bits of byte 6 become 5 and the top two of byte 8 become binary 10: 0xa7 turns
  // into 0x57, and 0xe1 into 0xa1. Only the first 16 of the 32 hash bytes are used.
  d[6] = static_cast<unsigned char>((d[6] & 0x0f) | 0x50);  // name-based layout
  d[8] = static_cast<unsigned char>((d[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

std::string RangeText(PortRange range) {
  return std::to_string(range.First) + "-" + std::to_string(range.Last);
}

Status CheckFixedPortsOutside(std::string_view email, const std::vector<std::int64_t>& ports, PortRange random) {
  for (auto p : ports) {
    if (random.contains(p)) {
      return fail("user " + std::string(email) + ": fixed port " + std::to_string(p) +
                  " is inside the random-port range " + RangeText(random) +
                  " (--random-ports); give it a port outside that range");
    }
  }
  return {};
}

Status CheckEmail(std::string_view email) {
  if (email.empty() || email.size() > 254) return fail("an e-mail address has 1 to 254 characters");
  // Unsigned, so that UTF-8 bytes from 0x80 up are not negative and taken for control characters.
  for (unsigned char c : email) {
    if (c <= ' ' || c == 0x7f) return fail("an e-mail address has no spaces or control characters");
  }
  const auto at = email.find('@');
  // The first @ needs a character on both sides: "a@" has at 1 and size 2, so at + 1 equals the
  // size and it is refused.
  if (at == std::string_view::npos || at == 0 || at + 1 == email.size()) {
    return fail("\"" + std::string(email) + "\" is not an e-mail address");
  }
  return {};
}

namespace {

Status userError(std::string_view source, std::size_t index, const std::string& what) {
  return fail(std::string(source) + ": users[" + std::to_string(index) + "]: " + what);
}

}  // namespace

Result<std::vector<UserEntry>> ParseUsersFile(std::string_view text, std::string_view source) {
  toml::table root;
  try {
    root = toml::parse(text, source);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return fail(std::string(source) + ": line " + std::to_string(where.line) + ", column " +
                std::to_string(where.column) + ": " + std::string(e.description()));
  }
  const toml::array* list = root["users"].as_array();
  if (!list) return fail(std::string(source) + ": expected an array of [[users]] tables");
  std::vector<UserEntry> entries;
  std::set<std::string> emails;
  std::set<std::int64_t> ports;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const toml::table* t = (*list)[i].as_table();
    if (!t) return fail(userError(source, i, "expected a table").error());
    const auto str = [&](const char* key) -> std::optional<std::string> {
      if (auto v = (*t)[key].value<std::string>()) return *v;
      return std::nullopt;
    };
    // Keys and types are checked before the values are read: str() gives nothing for a non-string
    // as well as for a missing key, so without this loop a wrong type could silently become the
    // default.
    for (const auto& [key, node] : *t) {
      static const std::set<std::string_view> known = {
          "email", "display_name", "password_hash", "plan", "fixed_ports", "status", "reason", "effective_until"};
      if (key.str() == "password") {
        return fail(userError(source, i,
                              "passwords are stored as hashes: replace \"password\" by \"password_hash\" "
                              "(made by quorvel-server --hash-password)")
                        .error());
      }
      if (!known.count(key.str()))
        return fail(userError(source, i, "unknown key \"" + std::string(key.str()) + "\"").error());
      if (key.str() != "fixed_ports" && !node.is_string()) {
        return fail(userError(source, i, "\"" + std::string(key.str()) + "\" must be a string").error());
      }
    }
    User u;
    u.Email = trimSpace(str("email").value_or(""));
    if (auto s = CheckEmail(u.Email); !s) {
      return fail(userError(source, i, "\"email\": " + s.error().text()).error());
    }
    // Compared in lower case because such spellings would also get the same account id.
    if (!emails.insert(toLowerASCII(u.Email)).second) {
      return fail(userError(source, i, "e-mail " + u.Email + " appears twice").error());
    }
    u.AccountID = AccountIDForEmail(u.Email);
    // CheckEmail has made sure of an @ with text before it, so the default name is not empty.
    u.DisplayName = str("display_name").value_or(u.Email.substr(0, u.Email.find('@')));
    u.PasswordHash = str("password_hash").value_or("");
    if (auto s = CheckPasswordHash(u.PasswordHash); !s) {
      return fail(userError(source, i, "\"password_hash\": " + s.error().text()).error());
    }
    std::string planName = str("plan").value_or("free");
    u.UserPlan = FindPlan(planName);
    if (!u.UserPlan)
      return fail(userError(source, i, "unknown plan \"" + planName + "\" (free, standard, pro)").error());
    u.Status = str("status").value_or("active");
    if (u.Status != "active" && u.Status != "inactive") {
      return fail(userError(source, i, "\"status\" must be \"active\" or \"inactive\"").error());
    }
    u.Reason = str("reason").value_or(u.Status == "inactive" ? "not_subscribed" : "");
    u.EffectiveUntil = str("effective_until").value_or("");
    bool hasPorts = false;
    if (const toml::node* fp = t->get("fixed_ports")) {
      const toml::array* arr = fp->as_array();
      if (!arr) return fail(userError(source, i, "\"fixed_ports\" must be an array of port numbers").error());
      // Set even for an empty array: [] means no ports at all, while a missing key leaves them to
      // be assigned.
      hasPorts = true;
      for (const auto& el : *arr) {
        auto p = el.value<std::int64_t>();
        // value() would also convert a whole float such as 8080.0, so the node's own type is
        // tested too.
        if (!el.is_integer() || !p || *p < 1 || *p > 65535) {
          return fail(userError(source, i, "\"fixed_ports\" must hold port numbers 1..65535").error());
        }
        if (!ports.insert(*p).second) {
          return fail(userError(source, i, "fixed port " + std::to_string(*p) + " is given to two users").error());
        }
        u.FixedPorts.push_back(*p);
      }
      if (static_cast<int>(u.FixedPorts.size()) > 9) {
        return fail(userError(source, i, "at most 9 fixed ports").error());
      }
    }
    entries.push_back(UserEntry{std::move(u), hasPorts});
  }
  return entries;
}

Result<std::vector<UserEntry>> LoadUsersFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("users file " + path + ": cannot be read");
  std::ostringstream ss;
  ss << in.rdbuf();
  return ParseUsersFile(ss.str(), path);
}

Result<UserEntry> DemoUser(std::string_view email, std::string_view password, std::string_view plan) {
  User u;
  u.Email = trimSpace(email);
  if (auto s = CheckEmail(u.Email); !s) return fail("demo user: " + s.error().text());
  u.AccountID = AccountIDForEmail(u.Email);
  u.DisplayName = "Demo User";
  u.UserPlan = FindPlan(plan);
  if (!u.UserPlan) return fail("unknown plan \"" + std::string(plan) + "\" (free, standard, pro)");
  auto hash = HashPassword(password);
  if (!hash) return fail(hash.error());
  u.PasswordHash = std::move(*hash);
  // Ports count as not given, so the store assigns the plan's number: none for free, 2 for
  // standard, 3 for pro.
  return UserEntry{std::move(u), false};
}

}  // namespace quorvel::server

// Accounts of the server: users, their plans and fixed ports, as a users
// file gives them or as the demo user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvel::server {

// A service plan. Bandwidth is reported (a label), not enforced.
struct Plan {
  std::string Name;         // name in the users file: "free", "standard", "pro"
  std::string Key;          // plan key reported to clients
  std::string DisplayName;  // plan name shown by clients
  int RelayCount = 1;       // publications at the same time
  int FixedPortCount = 0;   // fixed public ports of the account
  // Bandwidth label in MB/s; none means unlimited.
  std::optional<double> BandwidthMBps;
};

// The built-in plans, by their name in the users file.
const Plan* FindPlan(std::string_view name);
const std::vector<Plan>& Plans();

struct User {
  std::string AccountID;  // UUID text, derived from the e-mail so it stays stable
  std::string Email;
  std::string DisplayName;
  std::string PasswordHash;  // see passwords.h
  const Plan* UserPlan = nullptr;
  std::vector<std::int64_t> FixedPorts;
  std::string Status = "active";  // subscription status: "active" or "inactive"
  std::string Reason;             // for inactive: "not_subscribed" or "service_disabled"
  std::string EffectiveUntil;     // RFC 3339 text or empty
};

struct PortRange {
  std::uint16_t First = 41000;
  std::uint16_t Last = 41999;
  bool operator==(const PortRange&) const = default;
  bool contains(std::int64_t port) const { return port >= First && port <= Last; }
  bool overlaps(const PortRange& o) const { return First <= o.Last && o.First <= Last; }
};

// "FIRST-LAST", as the options give a range.
std::string RangeText(PortRange range);

// Refuses fixed ports of `email` that lie in the random-port range: a
// publication that asks for no port is given one drawn from there, and an
// account's fixed port must never be handed to anybody else. `ports` are
// the ones the account would hold.
Status CheckFixedPortsOutside(std::string_view email, const std::vector<std::int64_t>& ports, PortRange random);

// One user of a users file (or of a command), and whether its fixed ports
// are given (possibly none) or left to be assigned from the range.
struct UserEntry {
  User Record;
  bool PortsGiven = false;
};

// Checks an e-mail address as accounts use it: an "@", at most 254
// characters, no white space or control characters.
Status CheckEmail(std::string_view email);

// Reads a users file (format in README.md). `source` names it in errors.
Result<std::vector<UserEntry>> ParseUsersFile(std::string_view toml, std::string_view source);
Result<std::vector<UserEntry>> LoadUsersFile(const std::string& path);
// The demo user with the given password (hashed here) and plan.
Result<UserEntry> DemoUser(std::string_view email, std::string_view password, std::string_view plan);

// A stable UUID-shaped account id for an e-mail address.
std::string AccountIDForEmail(std::string_view email);

}  // namespace quorvel::server

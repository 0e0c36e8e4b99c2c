// Accounts of the server: users, their plans and fixed ports, read
// from a TOML file or made up as one demo user.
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
};

class UserDirectory {
 public:
  // Looks a user up by e-mail, letter case ignored.
  const User* FindByEmail(std::string_view email) const;
  const User* FindByAccount(std::string_view accountID) const;
  const std::vector<User>& users() const { return users_; }

  // Reads a users file (format in README.md). Fixed ports not given in the
  // file are assigned from `range`, in file order.
  static Result<UserDirectory> Load(const std::string& path, PortRange range);
  static Result<UserDirectory> Parse(std::string_view toml, std::string_view source, PortRange range);
  // One demo user with the given password (hashed here) and plan.
  static Result<UserDirectory> Demo(std::string_view email, std::string_view password, std::string_view plan,
                                    PortRange range);

 private:
  std::vector<User> users_;
};

// A stable UUID-shaped account id for an e-mail address.
std::string AccountIDForEmail(std::string_view email);

}  // namespace quorvel::server

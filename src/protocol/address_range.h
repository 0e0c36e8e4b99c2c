// IP addresses and address ranges as players' sources are matched against
// a publication's block list. Pure text and byte work, no sockets: the
// client and the server match the same way.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvel::protocol {

// An IPv4 or IPv6 address. An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is
// the IPv4 address it carries, so a player is one address whichever way a
// dual-stack socket reports it.
struct IPAddress {
  bool v6 = false;
  // Network byte order; an IPv4 address uses the first 4 bytes.
  std::array<std::uint8_t, 16> bytes{};

  std::size_t size() const { return v6 ? 16 : 4; }
  int bits() const { return v6 ? 128 : 32; }
  // "203.0.113.7"; IPv6 in its canonical short form ("2001:db8::1").
  std::string text() const;
  auto operator<=>(const IPAddress&) const = default;
};

// Reads "203.0.113.7" or "2001:db8::1" (also with an embedded IPv4 tail);
// none for anything else, including brackets, zones and surrounding spaces.
std::optional<IPAddress> ParseIPAddress(std::string_view text);

// One address or a CIDR range of them.
struct AddressRange {
  IPAddress base;  // with the bits past the prefix cleared
  int prefix = 0;  // 0..32 for IPv4, 0..128 for IPv6

  bool contains(const IPAddress& address) const;
  // "203.0.113.7" for a single address, "203.0.113.0/24" for a range.
  std::string text() const;
  auto operator<=>(const AddressRange&) const = default;
};

// Reads "ADDR" or "ADDR/LEN". Host bits past the prefix are cleared
// ("203.0.113.9/24" is 203.0.113.0/24); an IPv4-mapped range of /96 or
// longer is the IPv4 range it covers. Errors name the entry.
Result<AddressRange> ParseAddressRange(std::string_view text);

// The most entries a publication's block list holds, on either end.
inline constexpr std::size_t MaxBlockListEntries = 1024;

// A publication's block list: ranges in the order they were added, without
// repeats.
class BlockList {
 public:
  BlockList() = default;
  // Reads every entry; the first malformed one fails the whole list, and a
  // list longer than MaxBlockListEntries is refused.
  static Result<BlockList> Parse(const std::vector<std::string>& entries);

  bool blocks(const IPAddress& address) const;
  // A source as the relay reports it; text that is no address is never
  // blocked.
  bool blocks(std::string_view addressText) const;

  // Adds a range unless it is already there (false then). Fails when the
  // list is full.
  Result<bool> add(const AddressRange& range);
  // Removes the range given exactly as it is listed; false when absent.
  bool remove(const AddressRange& range);

  const std::vector<AddressRange>& ranges() const { return ranges_; }
  std::vector<std::string> entries() const;
  bool empty() const { return ranges_.empty(); }
  std::size_t size() const { return ranges_.size(); }
  bool operator==(const BlockList&) const = default;

 private:
  std::vector<AddressRange> ranges_;
};

}  // namespace quorvel::protocol

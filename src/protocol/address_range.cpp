/*
 * Turns address and CIDR text into fixed byte arrays, compares them under a prefix mask and prints
 * them back in one spelling. Block list entries given as text go through ParseAddressRange, which
 * clears the host bits, so different spellings of one range end up equal. A source given as text
 * goes through ParseIPAddress and is masked the same way before the comparison. Both paths turn
 * IPv4-mapped addresses into plain IPv4, so an IPv4 entry matches a source reported in either
 * form. Lookups and duplicate checks are linear scans over ranges_.
 */
#include "protocol/address_range.h"

#include <algorithm>
#include <charconv>

namespace quorvel::protocol {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Dotted quad, each part 0..255 in decimal without leading zeros.
bool parseV4(std::string_view text, std::uint8_t* out) {
  int part = 0;
  std::size_t i = 0;
  while (part < 4) {
    std::size_t start = i;
    // At most three digits are read, so value cannot pass 999. A fourth digit is left at i and
    // then fails the test for "." or for the end of the text.
    unsigned value = 0;
    while (i < text.size() && isDigit(text[i]) && i - start < 3) value = value * 10 + unsigned(text[i++] - '0');
    const std::size_t len = i - start;
    if (len == 0 || value > 255 || (len > 1 && text[start] == '0')) return false;
    out[part++] = static_cast<std::uint8_t>(value);
    if (part < 4) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  return i == text.size();
}

// Collects the groups left to right, notes in gap how many stood before "::", and spreads them
// over the 16 bytes at the end. For "2001:db8::1" count is 3 and gap is 2. out is written only
// when the whole text is accepted.
bool parseV6(std::string_view text, std::uint8_t* out) {
  std::uint16_t groups[8] = {};
  int count = 0;
  int gap = -1;  // index where "::" stands
  std::size_t i = 0;
  if (text.starts_with("::")) {
    gap = 0;
    i = 2;
    if (i == text.size()) {
      std::fill(out, out + 16, 0);
      return true;
    }
  } else if (text.starts_with(":")) {
    return false;
  }
  while (i < text.size()) {
    if (count == 8) return false;
    // An IPv4 tail takes the last two groups.
    const std::size_t next = text.find(':', i);
    const std::string_view piece = text.substr(i, next == std::string_view::npos ? std::string_view::npos : next - i);
    if (next == std::string_view::npos && piece.find('.') != std::string_view::npos) {
      std::uint8_t v4[4];
      if (count > 6 || !parseV4(piece, v4)) return false;
      groups[count++] = static_cast<std::uint16_t>(v4[0] << 8 | v4[1]);
      groups[count++] = static_cast<std::uint16_t>(v4[2] << 8 | v4[3]);
      i = text.size();
      break;
    }
    if (piece.empty() || piece.size() > 4) return false;
    unsigned value = 0;
    for (char c : piece) {
      const int h = hexValue(c);
      if (h < 0) return false;
      value = value << 4 | unsigned(h);
    }
    groups[count++] = static_cast<std::uint16_t>(value);
    if (next == std::string_view::npos) {
      i = text.size();
      break;
    }
    i = next + 1;
    // One colon was just consumed, so another one here completes a "::". A second "::" is refused
    // because the zeros could not be divided between the two.
    if (i < text.size() && text[i] == ':') {
      if (gap >= 0) return false;
      gap = count;
      ++i;
    } else if (i == text.size()) {
      return false;  // a trailing single ":"
    }
  }
  if (gap < 0 && count != 8) return false;
  // "::" has to stand for at least one group, so eight written groups together with a gap are
  // refused.
  if (gap >= 0 && count > 7) return false;
  std::uint16_t full[8] = {};
  if (gap < 0) {
    std::copy(groups, groups + 8, full);
  } else {
    std::copy(groups, groups + gap, full);
    // The groups after the gap are aligned to the end: with count 3 and gap 2 the single remaining
    // group lands at index 8 - 1 = 7, and the ones between stay zero.
    std::copy(groups + gap, groups + count, full + 8 - (count - gap));
  }
  for (int g = 0; g < 8; ++g) {
    out[2 * g] = static_cast<std::uint8_t>(full[g] >> 8);
    out[2 * g + 1] = static_cast<std::uint8_t>(full[g] & 0xff);
  }
  return true;
}

bool isMappedV4(const std::array<std::uint8_t, 16>& b) {
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

void clearHostBits(IPAddress& a, int prefix) {
  for (int bit = prefix; bit < a.bits(); ++bit) {
    a.bytes[static_cast<std::size_t>(bit / 8)] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  }
}

}  // namespace

std::string IPAddress::text() const {
  if (!v6) {
    return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + "." +
           std::to_string(bytes[3]);
  }
  unsigned groups[8];
  for (int g = 0; g < 8; ++g) groups[g] = unsigned(bytes[2 * g]) << 8 | bytes[2 * g + 1];
  // The longest run of two or more zero groups becomes "::" (the first of
  // equal runs).
  int bestStart = -1, bestLen = 0;
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int end = g;
    while (end < 8 && groups[end] == 0) ++end;
    if (end - g > bestLen && end - g >= 2) bestStart = g, bestLen = end - g;
    g = end;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int g = 0; g < 8; ++g) {
    if (g == bestStart) {
      out += "::";
      // The loop's own ++g steps over the last group of the run.
      g += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    char buf[4];
    int n = 0;
    unsigned v = groups[g];
    // Digits come out lowest first and are appended in reverse. The body runs at least once, so a
    // zero group outside the "::" prints as "0".
    do {
      buf[n++] = kHex[v & 0xf];
      v >>= 4;
    } while (v != 0);
    while (n > 0) out += buf[--n];
  }
  return out;
}

std::optional<IPAddress> ParseIPAddress(std::string_view text) {
  IPAddress a;
  if (text.find(':') == std::string_view::npos) {
    if (!parseV4(text, a.bytes.data())) return std::nullopt;
    return a;
  }
  if (!parseV6(text, a.bytes.data())) return std::nullopt;
  a.v6 = true;
  if (isMappedV4(a.bytes)) {
    IPAddress v4;
    std::copy(a.bytes.begin() + 12, a.bytes.end(), v4.bytes.begin());
    return v4;
  }
  return a;
}

bool AddressRange::contains(const IPAddress& address) const {
  // The families never match each other: an IPv4 address is outside every IPv6 range, even "::/0".
  if (address.v6 != base.v6) return false;
  IPAddress masked = address;
  clearHostBits(masked, prefix);
  // This equality relies on base having its host bits cleared, as ParseAddressRange leaves it.
  return masked == base;
}

std::string AddressRange::text() const {
  if (prefix == base.bits()) return base.text();
  return base.text() + "/" + std::to_string(prefix);
}

Result<AddressRange> ParseAddressRange(std::string_view text) {
  const auto bad = [&](std::string_view why) {
    return fail("block list entry \"" + std::string(text) + "\": " + std::string(why));
  };
  const std::size_t slash = text.find('/');
  const std::string_view addressText = text.substr(0, slash);
  std::optional<IPAddress> address;
  {
    // Parse without folding an IPv4-mapped address, so that its prefix is
    // read against 128 bits.
    IPAddress a;
    if (addressText.find(':') == std::string_view::npos) {
      if (parseV4(addressText, a.bytes.data())) address = a;
    } else if (parseV6(addressText, a.bytes.data())) {
      a.v6 = true;
      address = a;
    }
  }
  if (!address) return bad("not an IPv4 or IPv6 address");
  int prefix = address->bits();
  if (slash != std::string_view::npos) {
    const std::string_view len = text.substr(slash + 1);
    int value = -1;
    const auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), value);
    // The number has to use up all of the text after the slash, so "24x" and an empty length are
    // refused, as is a leading zero such as "08".
    if (len.empty() || ec != std::errc{} || end != len.data() + len.size() || (len.size() > 1 && len[0] == '0') ||
        value < 0 || value > address->bits()) {
      return bad("the prefix length must be 0 to " + std::to_string(address->bits()));
    }
    prefix = value;
  }
  if (address->v6 && isMappedV4(address->bytes) && prefix >= 96) {
    IPAddress v4;
    std::copy(address->bytes.begin() + 12, address->bytes.end(), v4.bytes.begin());
    address = v4;
    prefix -= 96;
  }
  AddressRange range{*address, prefix};
  clearHostBits(range.base, prefix);
  return range;
}

Result<BlockList> BlockList::Parse(const std::vector<std::string>& entries) {
  BlockList list;
  // Counts the entries as given, repeats included, before any of them is parsed.
  if (entries.size() > MaxBlockListEntries) {
    return fail("the block list holds at most " + std::to_string(MaxBlockListEntries) + " entries");
  }
  for (const auto& e : entries) {
    auto range = ParseAddressRange(e);
    if (!range) return fail(range.error());
    // A repeat gives a successful false, so it is dropped without failing the list.
    auto added = list.add(*range);
    if (!added) return fail(added.error());
  }
  return list;
}

bool BlockList::blocks(const IPAddress& address) const {
  return std::any_of(ranges_.begin(), ranges_.end(), [&](const AddressRange& r) { return r.contains(address); });
}

bool BlockList::blocks(std::string_view addressText) const {
  if (ranges_.empty()) return false;
  auto address = ParseIPAddress(addressText);
  return address && blocks(*address);
}

Result<bool> BlockList::add(const AddressRange& range) {
  // Looked up before the size check, so adding a listed range to a full list reports false instead
  // of an error.
  if (std::find(ranges_.begin(), ranges_.end(), range) != ranges_.end()) return false;
  if (ranges_.size() >= MaxBlockListEntries) {
    return fail("the block list holds at most " + std::to_string(MaxBlockListEntries) + " entries");
  }
  ranges_.push_back(range);
  return true;
}

bool BlockList::remove(const AddressRange& range) {
  auto it = std::find(ranges_.begin(), ranges_.end(), range);
  if (it == ranges_.end()) return false;
  ranges_.erase(it);
  return true;
}

std::vector<std::string> BlockList::entries() const {
  std::vector<std::string> out;
  out.reserve(ranges_.size());
  for (const auto& r : ranges_) out.push_back(r.text());
  return out;
}

}  // namespace quorvel::protocol

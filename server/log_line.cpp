/*
 * Renders a log event as one line in either of two forms that share a UTF-8 decoder. The text form
 * escapes the raw message as it walks it, while the JSON form lets nlohmann serialize first and
 * then escapes what that leaves raw. Both copy ordinary well-formed UTF-8 through whole. A
 * separate check tells whether a string is an IP address or a well-formed host name. No state is
 * kept between calls.
 */
#include "log_line.h"

#include <nlohmann/json.hpp>

#include "base/timefmt.h"
#include "protocol/address_range.h"

namespace quorvel::server::detail {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The parameter is unsigned so that c >> 4 stays within 0..15; a negative char would index before
// kHex. For 0x1B the nibbles 1 and 11 give \x1b.
void appendByteEscape(std::string& out, unsigned char c) {
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Writes four digits, high nibble first, so a code point above 0xFFFF would lose its upper bits.
// Callers pass at most 0x2029.
void appendCodePointEscape(std::string& out, char32_t cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 15];
}

// The code point of the UTF-8 sequence at text[i] and its length, or a
// length of 0 when the bytes there are not UTF-8 (overlong forms and
// surrogates included).
std::size_t decodeUTF8(std::string_view text, std::size_t i, char32_t& cp) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t n;
  char32_t min;
  // 0xC0 and 0xC1 could only begin overlong forms and 0xF5 upward would pass U+10FFFF, so they end
  // in the last branch with stray continuation bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2, min = 0x80, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3, min = 0x800, cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4, min = 0x10000, cp = lead & 0x07;
  } else {
    return 0;
  }
  // Callers keep i below text.size(), so the subtraction cannot wrap. A sequence cut off by the
  // end of the text is refused here, before its bytes are read.
  if (text.size() - i < n) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    // E2 80 A8 goes from 0x2 to 0x80 to 0x2028, six bits a step.
    cp = (cp << 6) | (c & 0x3F);
  }
  // E0 80 80 decodes to 0, below min, and is refused as overlong. cp has been written even then,
  // so callers read it only when the length is not 0.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool isLineOrC1(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

// JSON as nlohmann writes it escapes C0 controls but leaves DEL, C1
// controls and U+2028/U+2029 raw; escape those as \uXXXX. The text is
// valid UTF-8 already, and these bytes can only stand inside strings.
std::string escapeRestOfJSON(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size();) {
    const auto c = static_cast<unsigned char>(json[i]);
    if (c == 0x7F) {
      appendCodePointEscape(out, 0x7F);
      ++i;
      continue;
    }
    char32_t cp;
    if (c >= 0x80) {
      if (const std::size_t n = decodeUTF8(json, i, cp); n != 0) {
        if (isLineOrC1(cp)) {
          appendCodePointEscape(out, cp);
        } else {
          out.append(json, i, n);
        }
        i += n;
        continue;
      }
    }
    out += json[i++];
  }
  return out;
}

bool isHostLabel(std::string_view label) {
  // Emptiness is tested first because front() and back() need a character. It also refuses "a..b"
  // and a trailing dot.
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string EscapeLogText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      char32_t cp;
      if (const std::size_t n = decodeUTF8(text, i, cp); n != 0) {
        if (isLineOrC1(cp)) {
          appendCodePointEscape(out, cp);
        } else {
          out.append(text.substr(i, n));
        }
        i += n;
      } else {
        // One byte is consumed, not the whole failed sequence, so a good character after a broken
        // lead survives: C3 41 becomes \xc3A.
        appendByteEscape(out, c);
        ++i;
      }
      continue;
    }
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          appendByteEscape(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  return out;
}

bool IsHostNameOrAddress(std::string_view host) {
  // Addresses go first, since the colons of IPv6 would fail the label test.
  if (protocol::ParseIPAddress(host)) return true;
  if (host.empty() || host.size() > 253) return false;
  for (std::size_t start = 0;;) {
    const std::size_t dot = host.find('.', start);
    if (!isHostLabel(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::string FormatLogLine(StartupOptions::LogFormat form, std::chrono::system_clock::time_point when,
                          const std::string& line, const LogFields& fields) {
  if (form == StartupOptions::LogFormat::JSON) {
    // The ordered type keeps the keys in insertion order: time, msg, then the optional peer and
    // relay.
    nlohmann::ordered_json j;
    j["time"] = formatRFC3339(when, std::chrono::minutes(0), true);
    j["msg"] = line;
    if (!fields.peer.empty()) j["peer"] = fields.peer;
    if (fields.relay != 0) j["relay"] = fields.relay;
    // Bytes that are not UTF-8 (from a peer's input) become U+FFFD rather
    // than losing the line.
    return escapeRestOfJSON(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) + "\n";
  }
  std::string text = formatRFC3339(when) + " " + EscapeLogText(line);
  // Both sides of this search are unescaped; escaping the line first could hide a peer it names.
  // The relay id appears in the JSON form alone.
  if (!fields.peer.empty() && line.find(fields.peer) == std::string::npos)
    text += " peer=" + EscapeLogText(fields.peer);
  text += "\n";
  return text;
}

}  // namespace quorvel::server::detail

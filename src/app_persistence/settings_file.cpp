#include "app_persistence/settings_file.h"

#include <nlohmann/json.hpp>

#include "base/json_depth.h"

namespace quorvel::app_persistence {

namespace {

using nlohmann::json;

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
size_t utf8SequenceLength(std::string_view s) {
  // No bounds check here, so `s` must not be empty; `cont` tests the index before it reads.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 could only start overlong forms, and 0x80 to 0xBF are continuation bytes, so all
  // of them fall through to 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    // E0 80 AF, for example, would spell "/" in three bytes.
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    // F4 8F BF BF is U+10FFFF, the last code point; F4 90 would already begin at 0x110000.
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Level 0 gives just the line break, as needed before the closing brace of the whole object.
void appendIndent(std::string& out, int level) {
  out.push_back('\n');
  out.append(static_cast<size_t>(level) * 2, ' ');
}

Err decodeError(const std::string& what) {
  return Err::New("decode settings: " + what);
}

Status readInt(const json& obj, const char* key, std::int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_number_integer()) {
    // The parser stores non-negative integers as unsigned, and a plain conversion would wrap:
    // 9223372036854775808 would come out negative. Numbers too big even for 64 unsigned bits are
    // parsed as floating point and end in the "not an integer" error.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return fail(decodeError(std::string("\"") + key + "\" is out of range"));
    }
    out = it->get<std::int64_t>();
    return {};
  }
  return fail(decodeError(std::string("\"") + key + "\" is not an integer"));
}

Status readBool(const json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return fail(decodeError(std::string("\"") + key + "\" is not a boolean"));
  out = it->get<bool>();
  return {};
}

Status readString(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return fail(decodeError(std::string("\"") + key + "\" is not a string"));
  out = it->get<std::string>();
  return {};
}

// The players' settings of a slot, read tolerantly: what is of the wrong
// kind is handed on for the application to report, never fails the file.
void readPlayerSettings(const json& item, slotSettings& slot) {
  if (auto it = item.find("proxyProtocol"); it != item.end() && !it->is_null()) {
    slot.ProxyProtocol = it->is_string() ? it->get<std::string>() : it->dump();
  }
  auto it = item.find("blockList");
  if (it == item.end() || it->is_null()) return;
  if (!it->is_array()) {
    slot.BadBlockEntries.push_back(it->dump());
    return;
  }
  for (const json& entry : *it) {
    if (entry.is_string()) {
      slot.BlockList.push_back(entry.get<std::string>());
    } else {
      slot.BadBlockEntries.push_back(entry.dump());
    }
  }
}

}  // namespace

std::string jsonQuote(std::string_view text, bool htmlSafe) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t n = utf8SequenceLength(text.substr(i));
      if (n == 0) {
        out.append("\xEF\xBF\xBD");  // U+FFFD for a byte that starts no valid sequence
        // Skips a single byte so that scanning resumes at the very next one: E3 81 followed by "A"
        // gives two U+FFFD and keeps the "A".
        ++i;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (c < 0x20 || (htmlSafe && (c == '<' || c == '>' || c == '&'))) {
          out.append("\\u00");
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

std::string encodePersistedSettings(const persistedSettings& s) {
  std::string out = "{";
  appendIndent(out, 1);
  out += "\"version\": " + std::to_string(s.Version) + ",";
  appendIndent(out, 1);
  out += std::string("\"rememberLogin\": ") + (s.RememberLogin ? "true" : "false") + ",";
  appendIndent(out, 1);
  out += "\"slots\": ";
  if (s.Slots.empty()) {
    out += "null";
  } else {
    out += "[";
    for (size_t i = 0; i < s.Slots.size(); ++i) {
      const slotSettings& slot = s.Slots[i];
      appendIndent(out, 2);
      out += "{";
      appendIndent(out, 3);
      out += "\"name\": " + jsonQuote(slot.Name, true) + ",";
      appendIndent(out, 3);
      out += "\"localPort\": " + std::to_string(slot.LocalPort) + ",";
      appendIndent(out, 3);
      out += "\"mode\": " + jsonQuote(slot.Mode, true) + ",";
      appendIndent(out, 3);
      out += std::string("\"autoStart\": ") + (slot.AutoStart ? "true" : "false") + ",";
      appendIndent(out, 3);
      out += "\"portKind\": " + jsonQuote(slot.PortKind, true) + ",";
      appendIndent(out, 3);
      out += "\"portIndex\": " + std::to_string(slot.PortIndex);
      if (!slot.ProxyProtocol.empty() && slot.ProxyProtocol != "off") {
        out += ",";
        appendIndent(out, 3);
        out += "\"proxyProtocol\": " + jsonQuote(slot.ProxyProtocol, true);
      }
      if (!slot.BlockList.empty()) {
        out += ",";
        appendIndent(out, 3);
        out += "\"blockList\": [";
        for (size_t j = 0; j < slot.BlockList.size(); ++j) {
          appendIndent(out, 4);
          out += jsonQuote(slot.BlockList[j], true);
          if (j + 1 < slot.BlockList.size()) out += ",";
        }
        appendIndent(out, 3);
        out += "]";
      }
      appendIndent(out, 2);
      out += i + 1 < s.Slots.size() ? "}," : "}";
    }
    appendIndent(out, 1);
    out += "]";
  }
  appendIndent(out, 0);
  out += "}";
  return out;
}

Result<persistedSettings> decodePersistedSettings(std::string_view text) {
  // Deep nesting is refused unparsed: copying the value would recurse once
  // per level.
  if (!jsonDepthWithin(text)) return fail(decodeError("nested deeper than 64 levels"));
  json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return fail(decodeError("not valid JSON"));
  persistedSettings out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) return fail(decodeError("not a JSON object"));
  if (auto st = readInt(doc, "version", out.Version); !st) return fail(st.error());
  if (auto st = readBool(doc, "rememberLogin", out.RememberLogin); !st) return fail(st.error());
  auto slots = doc.find("slots");
  if (slots != doc.end() && !slots->is_null()) {
    if (!slots->is_array()) return fail(decodeError("\"slots\" is not a list"));
    for (const json& item : *slots) {
      slotSettings slot;
      if (!item.is_null()) {
        if (!item.is_object()) return fail(decodeError("a slot is not a JSON object"));
        Status st = readString(item, "name", slot.Name);
        if (st) st = readInt(item, "localPort", slot.LocalPort);
        if (st) st = readString(item, "mode", slot.Mode);
        if (st) st = readBool(item, "autoStart", slot.AutoStart);
        if (st) st = readString(item, "portKind", slot.PortKind);
        if (st) st = readInt(item, "portIndex", slot.PortIndex);
        if (!st) return fail(st.error());
        readPlayerSettings(item, slot);
      }
      out.Slots.push_back(std::move(slot));
    }
  }
  return out;
}

bool isLegacyImplicitDefaultSlot(std::size_t index, const slotSettings& slot) {
  // The index counts from 0 and the name from 1, so index 0 must be called "公開設定1". One differing
  // field is enough to make the slot count as edited.
  if (slot.Name != "公開設定" + std::to_string(index + 1)) return false;
  if (slot.Mode != "tcp_udp" || slot.AutoStart) return false;
  // The second slot had defaults of its own. The others use their index as port index: at index 2
  // that means port 25565, "fixed" and 2.
  if (index == 1) return slot.LocalPort == 7777 && slot.PortKind == "random" && slot.PortIndex == -1;
  return slot.LocalPort == 25565 && slot.PortKind == "fixed" && slot.PortIndex == static_cast<std::int64_t>(index);
}

std::vector<slotSettings> migrateImplicitDefaultLocalPorts(const std::vector<slotSettings>& slots) {
  std::vector<slotSettings> out = slots;
  for (size_t i = 0; i < out.size(); ++i) {
    // Only the port changes, and a slot with port 0 no longer matches, so running this again
    // alters nothing.
    if (isLegacyImplicitDefaultSlot(i, out[i])) out[i].LocalPort = 0;
  }
  return out;
}

}  // namespace quorvel::app_persistence

/*
 * Converts control messages between JSON text and typed records in two layers. The lower layer
 * reads and writes a frame of type, request id and payload, using one Schema table per record for
 * both directions, and keeps a received payload as raw text. The upper layer maps the type name to
 * a MessageType, checks that the receiver reads that type, and only then decodes the payload into
 * the matching message. DecodeMessageText runs both layers in order. A new message type therefore
 * needs its schema, its DecodePayload instantiation, its name row, its direction and its decoding
 * case to agree.
 */
#include "protocol/control.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <tuple>

#include "base/json_depth.h"

namespace quorvel::protocol {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// One record field: its JSON key, where it lives, and whether an empty value
// is left out when writing.
template <typename R, typename M>
struct Field {
  // The key is the exact text on the wire, for reading and for writing, and it also appears in
  // error messages.
  const char* key;
  M R::*member;
  bool omitEmpty = false;
};

template <typename R, typename M>
constexpr Field<R, M> field(const char* key, M R::*member, bool omitEmpty = false) {
  return {key, member, omitEmpty};
}

// Record name (for error texts) and field list, in the order written.
template <typename R>
struct Schema;

// There is one specialization per record. A member without a field entry here is neither written
// nor read, and a record without a specialization does not compile in readRecord or writeRecord.
template <>
struct Schema<AuthPayload> {
  static constexpr const char* name = "AuthPayload";
  static constexpr auto fields = std::make_tuple(field("token", &AuthPayload::Token));
};
template <>
struct Schema<AuthOKPayload> {
  static constexpr const char* name = "AuthOKPayload";
  static constexpr auto fields =
      std::make_tuple(field("account_id", &AuthOKPayload::AccountID), field("service", &AuthOKPayload::Service),
                      field("contract_id", &AuthOKPayload::ContractID), field("plan_id", &AuthOKPayload::PlanID),
                      field("plan", &AuthOKPayload::Plan), field("max_relay_count", &AuthOKPayload::MaxRelayCount),
                      field("bandwidth_limit_bytes_per_second", &AuthOKPayload::BandwidthLimitBytesPerSecond),
                      field("fixed_ports", &AuthOKPayload::FixedPorts), field("exp", &AuthOKPayload::ExpiresAt));
};
template <>
struct Schema<ErrorPayload> {
  static constexpr const char* name = "ErrorPayload";
  static constexpr auto fields =
      std::make_tuple(field("code", &ErrorPayload::Code), field("message", &ErrorPayload::Message));
};
// Only display_name is dropped when empty. The other fields are written even when empty or zero,
// so a public_port of 0 still reaches the peer as 0.
template <>
struct Schema<RelayRegisterPayload> {
  static constexpr const char* name = "RelayRegisterPayload";
  static constexpr auto fields = std::make_tuple(field("display_name", &RelayRegisterPayload::DisplayName, true),
                                                 field("local_host", &RelayRegisterPayload::LocalHost),
                                                 field("local_port", &RelayRegisterPayload::LocalPort),
                                                 field("protocol_mode", &RelayRegisterPayload::ProtocolMode),
                                                 field("public_port", &RelayRegisterPayload::PublicPort));
};
// extensions is left out when the list is empty, and on reading a missing key leaves the member at
// its default.
template <>
struct Schema<RelayRegisteredPayload> {
  static constexpr const char* name = "RelayRegisteredPayload";
  static constexpr auto fields = std::make_tuple(field("relay_id", &RelayRegisteredPayload::RelayID),
                                                 field("public_host", &RelayRegisteredPayload::PublicHost),
                                                 field("public_port", &RelayRegisteredPayload::PublicPort),
                                                 field("protocol_mode", &RelayRegisteredPayload::ProtocolMode),
                                                 field("extensions", &RelayRegisteredPayload::Extensions, true));
};
template <>
struct Schema<UDPOpenPayload> {
  static constexpr const char* name = "UDPOpenPayload";
  static constexpr auto fields = std::make_tuple(
      field("relay_id", &UDPOpenPayload::RelayID), field("stream_id", &UDPOpenPayload::StreamID),
      field("source_address", &UDPOpenPayload::SourceAddress), field("source_port", &UDPOpenPayload::SourcePort));
};
template <>
struct Schema<BlockListPayload> {
  static constexpr const char* name = "BlockListPayload";
  static constexpr auto fields = std::make_tuple(field("entries", &BlockListPayload::Entries));
};
template <>
struct Schema<TCPOpenPayload> {
  static constexpr const char* name = "TCPOpenPayload";
  static constexpr auto fields = std::make_tuple(
      field("relay_id", &TCPOpenPayload::RelayID), field("stream_id", &TCPOpenPayload::StreamID),
      field("source_address", &TCPOpenPayload::SourceAddress), field("source_port", &TCPOpenPayload::SourcePort),
      field("opened_at_unix", &TCPOpenPayload::OpenedAtUnix));
};
template <>
struct Schema<TCPClosePayload> {
  static constexpr const char* name = "TCPClosePayload";
  static constexpr auto fields =
      std::make_tuple(field("relay_id", &TCPClosePayload::RelayID), field("stream_id", &TCPClosePayload::StreamID),
                      field("reason", &TCPClosePayload::Reason, true));
};
template <>
struct Schema<ReauthRequiredPayload> {
  static constexpr const char* name = "ReauthRequiredPayload";
  static constexpr auto fields = std::make_tuple(field("account_id", &ReauthRequiredPayload::AccountID),
                                                 field("exp", &ReauthRequiredPayload::ExpiresAt),
                                                 field("grace_ends_at", &ReauthRequiredPayload::GraceEndsAt),
                                                 field("server_time_unix", &ReauthRequiredPayload::ServerTimeUnix));
};

// ---- reading -------------------------------------------------------------

template <typename J>
const char* kindName(const J& v) {
  // The default case takes in signed, unsigned and floating-point numbers, which the library keeps
  // as separate types.
  switch (v.type()) {
    case J::value_t::object:
      return "object";
    case J::value_t::array:
      return "array";
    case J::value_t::string:
      return "string";
    case J::value_t::boolean:
      return "bool";
    case J::value_t::null:
      return "null";
    default:
      return "number";
  }
}

template <typename M>
constexpr const char* typeName() {
  if constexpr (std::is_same_v<M, std::string>) return "string";
  if constexpr (std::is_same_v<M, std::int64_t>) return "int64";
  if constexpr (std::is_same_v<M, std::uint64_t>) return "uint64";
  if constexpr (std::is_same_v<M, std::vector<std::int64_t>>) return "[]int64";
  if constexpr (std::is_same_v<M, std::vector<std::string>>) return "[]string";
}

// Builds texts such as "json: cannot unmarshal number -5 into field TCPOpenPayload.source_port of
// type int64". Only numbers have their value quoted; other kinds are just named.
template <typename J>
Err kindError(const J& v, const std::string& where, const char* type) {
  std::string what = kindName(v);
  if (v.is_number()) what += " " + v.dump();
  return Err::New("json: cannot unmarshal " + what + " into " + where + " of type " + type);
}

// Reads one JSON value into a field; null leaves the field as it is.
template <typename J>
std::optional<Err> readValue(const J& v, std::string& out, const std::string& where) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) return kindError(v, where, "string");
  out = v.template get_ref<const std::string&>();
  return std::nullopt;
}

// The parser stores a non-negative integer as unsigned and a negative one as signed, so both forms
// are handled. A number with a fraction or an exponent is neither and is refused, even 1.0.
std::optional<Err> readValue(const json& v, std::int64_t& out, const std::string& where) {
  if (v.is_null()) return std::nullopt;
  // Has to come before the is_number_integer test, which is also true for unsigned values. From
  // here 9223372036854775808, one past the int64 maximum, is refused rather than wrapping to a
  // negative number.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return kindError(v, where, "int64");
    }
    out = static_cast<std::int64_t>(u);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return std::nullopt;
  }
  return kindError(v, where, "int64");
}

// Negative numbers are refused instead of wrapping around. The exception is a signed zero, which
// the parser stores as a signed integer.
std::optional<Err> readValue(const json& v, std::uint64_t& out, const std::string& where) {
  if (v.is_null()) return std::nullopt;
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
    return std::nullopt;
  }
  if (v.is_number_integer() && v.get<std::int64_t>() == 0) {  // "-0"
    out = 0;
    return std::nullopt;
  }
  return kindError(v, where, "uint64");
}

std::optional<Err> readValue(const json& v, std::vector<std::int64_t>& out, const std::string& where) {
  // Unlike the single-value readers, null empties the list here instead of leaving it as it was.
  if (v.is_null()) {
    out.clear();
    return std::nullopt;
  }
  if (!v.is_array()) return kindError(v, where, "[]int64");
  std::vector<std::int64_t> values;
  values.reserve(v.size());
  for (const auto& item : v) {
    // A null item leaves n at 0, so [1,null] is read as 1 and 0.
    std::int64_t n = 0;
    if (auto e = readValue(item, n, where)) return e;
    values.push_back(n);
  }
  // The target is replaced only after every item was read, so a bad item leaves the old list in
  // place.
  out = std::move(values);
  return std::nullopt;
}

std::optional<Err> readValue(const json& v, std::vector<std::string>& out, const std::string& where) {
  if (v.is_null()) {
    out.clear();
    return std::nullopt;
  }
  if (!v.is_array()) return kindError(v, where, "[]string");
  std::vector<std::string> values;
  values.reserve(v.size());
  for (const auto& item : v) {
    std::string text;
    // The string reader would accept null and leave text empty, which would put an empty entry in
    // the list, so null items are refused first.
    if (item.is_null()) return kindError(item, where, "string");
    if (auto e = readValue(item, text, where)) return e;
    values.push_back(std::move(text));
  }
  out = std::move(values);
  return std::nullopt;
}

// The reader's message without the library's "[json.exception...] " tag.
Err jsonSyntaxError(const std::exception& e) {
  std::string msg = e.what();
  if (!msg.empty() && msg.front() == '[') {
    auto end = msg.find("] ");
    if (end != std::string::npos) msg.erase(0, end + 2);
  }
  return Err::New("json: " + msg);
}

// Parses outside JSON. Text nested deeper than MaxJSONDepth is refused
// before the parser sees it: copying, comparing or writing such a value
// would recurse once per level and could exhaust the stack.
template <typename J = json>
Result<J> parseJSON(std::string_view text) {
  // The depth check scans the text itself and has to run before J::parse, which builds the nested
  // value.
  if (!jsonDepthWithin(text, MaxJSONDepth)) {
    return fail("json: nested deeper than " + std::to_string(MaxJSONDepth) + " levels");
  }
  try {
    return J::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return fail(jsonSyntaxError(e));
  }
}

// ---- the raw payload -----------------------------------------------------
//
// The frame's payload is handed on as the exact text it arrived as. These
// scan text the parser has already accepted, so they only need to find
// where things end, not to judge them.

bool isJSONSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skipSpace(std::string_view t, std::size_t i) {
  while (i < t.size() && isJSONSpace(t[i])) ++i;
  return i;
}

// From the opening quote of a string to just past its closing quote.
std::size_t skipString(std::string_view t, std::size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

// From the first character of a value to just past its end.
std::size_t skipValue(std::string_view t, std::size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return skipString(t, i);
  if (t[i] == '{' || t[i] == '[') {
    std::size_t depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      // Strings are jumped over whole, so a bracket inside one does not change the depth.
      if (c == '"') {
        i = skipString(t, i);
        continue;
      }
      ++i;
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        break;
      }
    }
    return i;
  }
  // A number or a literal runs up to the next delimiter.
  while (i < t.size() && !isJSONSpace(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
  return i;
}

// Whether the quoted key `quoted` names `name`. Keys may be written with
// escapes ("pay\u006coad"), so those are decoded the parser's way.
bool keyIs(std::string_view quoted, std::string_view name) {
  // Without a backslash the text between the quotes is the key itself, so the comparison needs no
  // parsing.
  if (quoted.find('\\') == std::string_view::npos) return quoted.substr(1, quoted.size() - 2) == name;
  try {
    return json::parse(quoted).get_ref<const std::string&>() == name;
  } catch (const std::exception&) {
    return false;
  }
}

// The text of the value of the top-level key `name` in `text`, a JSON object
// the parser has accepted. With the key given more than once the last one
// counts, as it does for the parser.
std::optional<std::string_view> rawMember(std::string_view text, std::string_view name) {
  std::size_t i = 0;
  if (text.starts_with("\xEF\xBB\xBF")) i = 3;  // a byte order mark the parser skips too
  i = skipSpace(text, i);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  std::optional<std::string_view> found;
  i = skipSpace(text, i + 1);
  while (i < text.size() && text[i] == '"') {
    const std::size_t keyEnd = skipString(text, i);
    const std::string_view key = text.substr(i, keyEnd - i);
    i = skipSpace(text, keyEnd);
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    i = skipSpace(text, i + 1);
    const std::size_t valueEnd = skipValue(text, i);
    // Later matches overwrite earlier ones and the loop runs on to the end of the object, which is
    // how the last of several equal keys wins.
    if (keyIs(key, name)) found = text.substr(i, valueEnd - i);
    i = skipSpace(text, valueEnd);
    if (i >= text.size() || text[i] != ',') break;
    i = skipSpace(text, i + 1);
  }
  return found;
}

template <typename R>
Result<R> readRecord(const json& doc) {
  R record{};
  if (doc.is_null()) return record;
  if (!doc.is_object()) return fail(kindError(doc, "value", Schema<R>::name));
  std::optional<Err> err;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          // The fold below visits every field, so this test is what stops reading after the first
          // error and keeps that error from being overwritten.
          if (err) return;
          auto it = doc.find(fd.key);
          if (it == doc.end()) return;
          err = readValue(*it, record.*(fd.member), std::string("field ") + Schema<R>::name + "." + fd.key);
        };
        (one(f), ...);
      },
      Schema<R>::fields);
  if (err) return fail(*err);
  return record;
}

// ---- writing -------------------------------------------------------------

template <typename M>
bool isEmpty(const M& v) {
  if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, std::vector<std::int64_t>> ||
                std::is_same_v<M, std::vector<std::string>>) {
    return v.empty();
  } else {
    return v == 0;
  }
}

template <typename R>
ordered_json writeRecord(const R& record) {
  ordered_json out = ordered_json::object();
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          const auto& value = record.*(fd.member);
          if (fd.omitEmpty && isEmpty(value)) return;
          out[fd.key] = value;
        };
        (one(f), ...);
      },
      Schema<R>::fields);
  return out;
}

std::string dumpJSON(const ordered_json& v) {
  // Invalid UTF-8 in a text is replaced rather than failing the message.
  return v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace

// The payload is turned into text first and the frame is built around it. An unset payload
// (std::monostate) leaves the "payload" key out altogether, while a record whose fields are all
// omitted still gives "{}".
Result<std::string> EncodeControl(std::string_view type, std::string_view requestID, const Payload& payload) {
  std::string rawPayload;
  if (!std::holds_alternative<std::monostate>(payload)) {
    try {
      rawPayload = std::visit(
          [](const auto& record) -> std::string {
            // The test above means this branch is not taken at run time, but std::visit must
            // compile for every alternative and std::monostate has no schema.
            if constexpr (std::is_same_v<std::decay_t<decltype(record)>, std::monostate>) {
              return {};
            } else {
              return dumpJSON(writeRecord(record));
            }
          },
          payload);
    } catch (const std::exception& e) {
      return failWrap("encode control payload", Err::New(e.what()));
    }
  }
  try {
    ordered_json frame = ordered_json::object();
    frame["type"] = std::string(type);
    // An empty id is left out. DecodeControl leaves RequestID empty when the key is missing, so
    // both ends see the same value.
    if (!requestID.empty()) frame["request_id"] = std::string(requestID);
    std::string out = dumpJSON(frame);
    if (!rawPayload.empty()) {
      // The payload is already JSON text: splice it in as the last key.
      out.pop_back();
      out.append(",\"payload\":").append(rawPayload).push_back('}');
    }
    return out;
  } catch (const std::exception& e) {
    return failWrap("encode control frame", Err::New(e.what()));
  }
}

// Parses the whole text once to check it and to read type and request_id, then cuts the payload
// out of the original text instead of writing it out again. The payload's own fields are not
// checked here; that waits for DecodePayload.
Result<ControlFrame> DecodeControl(std::string_view data) {
  auto doc = parseJSON(data);
  if (!doc) return failWrap("decode control frame", doc.error());
  ControlFrame frame;
  if (!doc->is_null()) {
    if (!doc->is_object()) return failWrap("decode control frame", kindError(*doc, "value", "ControlFrame"));
    for (auto [key, target] : {std::pair<const char*, std::string*>{"type", &frame.Type},
                               std::pair<const char*, std::string*>{"request_id", &frame.RequestID}}) {
      auto it = doc->find(key);
      if (it == doc->end()) continue;
      if (auto e = readValue(*it, *target, std::string("field ControlFrame.") + key)) {
        return failWrap("decode control frame", *e);
      }
    }
    // A payload of null is present and is kept as the text "null", which DecodePayload later reads
    // as a default record. A missing key leaves Payload empty, which DecodePayload refuses.
    if (doc->contains("payload")) {
      auto raw = rawMember(data, "payload");
      if (!raw) return fail("decode control frame: payload not found in the message");
      // Copies the text, since raw only points into the caller's data.
      frame.Payload = std::string(*raw);
    }
  }
  // Covers a missing key, a null or empty type, and a document that is just null.
  if (frame.Type.empty()) return fail("decode control frame: missing type");
  return frame;
}

template <typename T>
Result<T> DecodePayload(std::string_view raw) {
  if (raw.empty()) return fail("missing payload");
  auto doc = parseJSON(raw);
  if (!doc) return fail(doc.error());
  return readRecord<T>(*doc);
}

// The template's body is only in this source, so a payload type decoded from other sources needs
// its own line here or the program does not link.
template Result<AuthPayload> DecodePayload<AuthPayload>(std::string_view);
template Result<AuthOKPayload> DecodePayload<AuthOKPayload>(std::string_view);
template Result<ErrorPayload> DecodePayload<ErrorPayload>(std::string_view);
template Result<RelayRegisterPayload> DecodePayload<RelayRegisterPayload>(std::string_view);
template Result<RelayRegisteredPayload> DecodePayload<RelayRegisteredPayload>(std::string_view);
template Result<TCPOpenPayload> DecodePayload<TCPOpenPayload>(std::string_view);
template Result<TCPClosePayload> DecodePayload<TCPClosePayload>(std::string_view);
template Result<ReauthRequiredPayload> DecodePayload<ReauthRequiredPayload>(std::string_view);
template Result<UDPOpenPayload> DecodePayload<UDPOpenPayload>(std::string_view);
template Result<BlockListPayload> DecodePayload<BlockListPayload>(std::string_view);

bool HasExtension(const RelayRegisteredPayload& registered, std::string_view extension) {
  for (const auto& e : registered.Extensions) {
    if (e == extension) return true;
  }
  return false;
}

}  // namespace quorvel::protocol

// ---- the vocabulary as types ---------------------------------------------

namespace quorvel::protocol {

namespace {

struct TypeName {
  MessageType type;
  std::string_view name;
};
// Read in both directions, by WireName and by ParseMessageType. A type without a row gets an empty
// name and is not recognised when it arrives.
constexpr TypeName kTypeNames[] = {
    {MessageType::Auth, "auth"},
    {MessageType::RelayRegister, "relay_register"},
    {MessageType::TCPClose, "tcp_close"},
    {MessageType::AuthOK, "auth_ok"},
    {MessageType::AuthError, "auth_error"},
    {MessageType::RelayError, "relay_error"},
    {MessageType::Error, "error"},
    {MessageType::ReauthRequired, "reauth_required"},
    {MessageType::RelayRegistered, "relay_registered"},
    {MessageType::TCPOpen, "tcp_open"},
    {MessageType::Heartbeat, "heartbeat"},
    {MessageType::UDPOpen, "udp_open"},
    {MessageType::BlockList, "block_list"},
};

// Indexed by the numeric value of StreamCloseReason, so the order has to follow the enumerators.
constexpr std::string_view kStreamCloseReasons[] = {
    "tcp_disabled",           "local_tcp_unavailable",   "unknown_tcp_stream",     "local_tcp_write_failed",
    "local_tcp_closed",       "local_tcp_read_failed",   "public_tcp_closed",      "public_tcp_read_failed",
    "public_tcp_write_failed", "public_tcp_write_timeout", "public_tcp_buffer_full", "relay_buffer_full",
    "public_tcp_idle",        "blocked",
};
// Compares the counts only and relies on Blocked being the last enumerator. Two swapped names
// would still pass, so the order has to be checked by hand when the enum changes.
static_assert(std::size(kStreamCloseReasons) == static_cast<std::size_t>(StreamCloseReason::Blocked) + 1);

// Says which end acts on a type. tcp_close travels both ways, three types go to the server, and
// everything else counts as sent to the client, so a new type for the server has to be listed here
// or the server will see it as unknown.
bool readBy(MessageType type, Receiver receiver) {
  switch (type) {
    case MessageType::TCPClose:
      return true;
    case MessageType::Auth:
    case MessageType::RelayRegister:
    case MessageType::BlockList:
      return receiver == Receiver::Server;
    default:
      return receiver == Receiver::Client;
  }
}

template <typename M>
std::expected<Message, MessageError> required(const ControlFrame& frame) {
  using P = decltype(M::Payload);
  auto p = DecodePayload<P>(frame.Payload);
  if (!p) {
    return std::unexpected(
        MessageError{M::kType, Err::Wrap("decode " + std::string(WireName(M::kType)) + " payload", p.error())});
  }
  return M{frame.RequestID, std::move(*p)};
}

template <typename M>
std::expected<Message, MessageError> optionalError(const ControlFrame& frame) {
  if (frame.Payload.empty()) return M{frame.RequestID, {}};
  auto p = DecodePayload<ErrorPayload>(frame.Payload);
  if (!p) return std::unexpected(MessageError{M::kType, Err::Wrap("decode error payload", p.error())});
  return M{frame.RequestID, std::move(*p)};
}

}  // namespace

std::string_view WireName(MessageType type) {
  for (const auto& t : kTypeNames) {
    if (t.type == type) return t.name;
  }
  return {};
}

std::optional<MessageType> ParseMessageType(std::string_view name) {
  for (const auto& t : kTypeNames) {
    if (t.name == name) return t.type;
  }
  return std::nullopt;
}

// The value is used directly as the index, so reason must be one of the declared enumerators.
std::string_view WireName(StreamCloseReason reason) { return kStreamCloseReasons[static_cast<std::size_t>(reason)]; }

// A name that is not in the table and a type this receiver does not read both come back as a
// successful UnknownMessage with the raw frame contents, not as an error. The caller decides what
// to do with them.
std::expected<Message, MessageError> DecodeMessage(const ControlFrame& frame, Receiver receiver) {
  const auto type = ParseMessageType(frame.Type);
  if (!type || !readBy(*type, receiver)) return UnknownMessage{frame.Type, frame.RequestID, frame.Payload};
  switch (*type) {
    case MessageType::Auth:
      return required<AuthMessage>(frame);
    case MessageType::RelayRegister:
      return required<RelayRegisterMessage>(frame);
    case MessageType::TCPClose:
      return required<TCPCloseMessage>(frame);
    case MessageType::AuthOK:
      return required<AuthOKMessage>(frame);
    case MessageType::AuthError:
      return optionalError<AuthErrorMessage>(frame);
    case MessageType::RelayError:
      return optionalError<RelayErrorMessage>(frame);
    case MessageType::Error:
      return optionalError<ErrorMessage>(frame);
    case MessageType::ReauthRequired:
      return required<ReauthRequiredMessage>(frame);
    case MessageType::RelayRegistered:
      return required<RelayRegisteredMessage>(frame);
    case MessageType::TCPOpen:
      return required<TCPOpenMessage>(frame);
    case MessageType::Heartbeat:
      // A heartbeat's payload is not looked at, so whatever was sent there cannot make the message
      // fail.
      return HeartbeatMessage{frame.RequestID, {}};
    case MessageType::UDPOpen:
      return required<UDPOpenMessage>(frame);
    case MessageType::BlockList:
      return required<BlockListMessage>(frame);
  }
  return UnknownMessage{frame.Type, frame.RequestID, frame.Payload};
}

// The type in a FrameError tells the two failures apart: it is empty when the frame itself could
// not be read, and set when the frame was fine but its payload was not.
std::expected<Message, FrameError> DecodeMessageText(std::string_view text, Receiver receiver) {
  auto frame = DecodeControl(text);
  if (!frame) return std::unexpected(FrameError{std::nullopt, frame.error()});
  auto m = DecodeMessage(*frame, receiver);
  if (!m) return std::unexpected(FrameError{m.error().Type, m.error().Error});
  return std::move(*m);
}

// The type comes from the alternative's static kType. UnknownMessage is singled out because its
// type is only known as text, so it gives no value.
std::optional<MessageType> TypeOf(const Message& m) {
  return std::visit(
      [](const auto& msg) -> std::optional<MessageType> {
        if constexpr (std::is_same_v<std::decay_t<decltype(msg)>, UnknownMessage>) {
          return std::nullopt;
        } else {
          return std::decay_t<decltype(msg)>::kType;
        }
      },
      m);
}

std::string_view WireNameOf(const Message& m) {
  // Handled first because TypeOf has no value for an unknown message. After this return the
  // dereference below always finds one.
  if (const auto* u = std::get_if<UnknownMessage>(&m)) return u->Type;
  return WireName(*TypeOf(m));
}

Result<std::string> EncodeControl(MessageType type, std::string_view requestID, const Payload& payload) {
  return EncodeControl(WireName(type), requestID, payload);
}

}  // namespace quorvel::protocol

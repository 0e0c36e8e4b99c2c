/*
 * Pins the text of control frames and the errors for bad ones, in two layers. EncodeControl and
 * DecodeControl handle the frame, leaving the payload as raw JSON text that DecodePayload then
 * turns into a typed record. DecodeMessageText does both steps for a given receiving end and
 * yields a variant, in which types not meant for that end are kept as unknown messages. Results
 * hold either a value or an error, so success is asserted before the value is read. Many error
 * texts are compared in full, so a change in wording shows up here.
 */
#include "protocol/control.h"

#include <gtest/gtest.h>

namespace quorvel::protocol {
namespace {

TEST(ControlEncodeTest, KeyOrderAndOmittedKeys) {
  struct Case {
    std::string type, requestID;
    Payload payload;
    std::string json;
  };
  // Keys come out in a fixed order, since whole strings are compared. An empty request_id, reason
  // or display_name is left out, but a public_port of 0 is written. The payloads are filled by
  // position, so reordering the fields of a record changes what these rows mean.
  std::vector<Case> cases = {
      {"auth", "auth-1", AuthPayload{"tok"}, R"({"type":"auth","request_id":"auth-1","payload":{"token":"tok"}})"},
      {"tcp_close", "", TCPClosePayload{7, 9, ""}, R"({"type":"tcp_close","payload":{"relay_id":7,"stream_id":9}})"},
      {"tcp_close", "", TCPClosePayload{7, 9, "local_tcp_closed"},
       R"({"type":"tcp_close","payload":{"relay_id":7,"stream_id":9,"reason":"local_tcp_closed"}})"},
      {"relay_register", "relay-1", RelayRegisterPayload{"", "127.0.0.1", 25565, "tcp_udp", 0},
       R"({"type":"relay_register","request_id":"relay-1","payload":{"local_host":"127.0.0.1","local_port":25565,"protocol_mode":"tcp_udp","public_port":0}})"},
      {"relay_register", "relay-1", RelayRegisterPayload{"mine", "::1", 1, "udp_only", 10000},
       R"({"type":"relay_register","request_id":"relay-1","payload":{"display_name":"mine","local_host":"::1","local_port":1,"protocol_mode":"udp_only","public_port":10000}})"},
      {"heartbeat", "", std::monostate{}, R"({"type":"heartbeat"})"},
      {"auth_ok", "", AuthOKPayload{"acc", "relay", "c1", "p1", "Pro", 3, 1000, {10000, 10001}, 1700000000},
       R"({"type":"auth_ok","payload":{"account_id":"acc","service":"relay","contract_id":"c1","plan_id":"p1","plan":"Pro","max_relay_count":3,"bandwidth_limit_bytes_per_second":1000,"fixed_ports":[10000,10001],"exp":1700000000}})"},
      {"reauth_required", "", ReauthRequiredPayload{"acc", 10, 20, 5},
       R"({"type":"reauth_required","payload":{"account_id":"acc","exp":10,"grace_ends_at":20,"server_time_unix":5}})"},
  };
  for (const auto& c : cases) {
    auto out = EncodeControl(c.type, c.requestID, c.payload);
    ASSERT_TRUE(out) << c.json;
    EXPECT_EQ(*out, c.json);
  }
}

TEST(ControlEncodeTest, TextsAreEscapedAndInvalidUTF8Replaced) {
  // The length is passed explicitly and counts the bytes after escapes: a, quote, b, backslash, c,
  // newline and 0xFF make 7.
  auto out = EncodeControl("auth", "", AuthPayload{std::string("a\"b\\c\n\xff", 7)});
  ASSERT_TRUE(out);
  // 0xFF cannot occur in UTF-8 and is replaced by U+FFFD, whose bytes are EF BF BD. The encoder
  // has to do this itself, because DecodeControl refuses text that is not valid UTF-8.
  EXPECT_EQ(*out, "{\"type\":\"auth\",\"payload\":{\"token\":\"a\\\"b\\\\c\\n\xEF\xBF\xBD\"}}");
  EXPECT_TRUE(DecodeControl(*out));
}

TEST(ControlDecodeTest, FrameFields) {
  // The unknown key "extra" is skipped without an error, so a peer may add keys to the frame.
  auto f = DecodeControl(R"({"type":"tcp_open","request_id":"x","payload":{"relay_id":1},"extra":[1,2]})");
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->Type, "tcp_open");
  EXPECT_EQ(f->RequestID, "x");
  EXPECT_EQ(f->Payload, R"({"relay_id":1})");

  // The raw payload keeps the order of its keys.
  auto ordered = DecodeControl(R"({"type":"x","payload":{"stream_id":2,"relay_id":1,"reason":"r"}})");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(ordered->Payload, R"({"stream_id":2,"relay_id":1,"reason":"r"})");

  auto none = DecodeControl(R"({"type":"heartbeat"})");
  ASSERT_TRUE(none);
  // An absent payload gives an empty string, which no JSON value can be. That keeps it apart from
  // a payload of null, whose raw text is "null".
  EXPECT_EQ(none->Payload, "");
  EXPECT_EQ(none->RequestID, "");
}

// The payload is the value's text exactly as it arrived, taken from where
// the parser found it: the last of duplicate keys, keys written with
// escapes, and never a "payload" key inside another value.
TEST(ControlDecodeTest, PayloadIsTheRawTextOfTheValue) {
  struct Case {
    std::string input, payload;
  };
  std::vector<Case> cases = {
      {R"({ "type" : "x" , "payload" :  { "a" : [ 1 , 2 ] }  })", R"({ "a" : [ 1 , 2 ] })"},
      {"{\"type\":\"x\",\n\t\"payload\":\r\n{\"a\":1}\n}", R"({"a":1})"},
      {R"({"type":"x","payload":{"a":1},"payload":[2]})", "[2]"},
      {R"({"type":"x","payload":1,"pay\u006coad":"s"})", R"("s")"},
      {R"({"type":"x","pay\u006coad":{"b":2},"payload":null})", "null"},
      {R"({"type":"x","extra":{"payload":5},"payload":7})", "7"},
      {R"({"type":"x","extra":{"payload":5},"list":["payload",{"payload":6}]})", ""},
      {R"({"type":"x","payload\u0000":1,"pay\"load":2,"Payload":3})", ""},
      {R"({"payload":{"s":"}\"]{[","t":"\\"},"type":"x"})", R"({"s":"}\"]{[","t":"\\"})"},
      {R"({"type":"payload","payload":true})", "true"},
      {R"({"type":"x","payload":-1.5e3})", "-1.5e3"},
      {R"({"type":"x","payload":"caf\u00e9"})", R"("caf\u00e9")"},
      {"\xEF\xBB\xBF {\"type\":\"x\",\"payload\":{}}", "{}"},
  };
  for (const auto& c : cases) {
    auto f = DecodeControl(c.input);
    ASSERT_TRUE(f) << c.input << ": " << f.error().text();
    EXPECT_EQ(f->Payload, c.payload) << c.input;
  }
  // Duplicate types and request ids: the last counts, as for the payload.
  auto dup = DecodeControl(R"({"type":"a","request_id":"1","type":"b","request_id":"2"})");
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->Type, "b");
  EXPECT_EQ(dup->RequestID, "2");
}

// Deep nesting is refused before the value is parsed: the frame object is
// level 1, so a payload may hold 63 levels.
TEST(ControlDecodeTest, NestingDeeperThan64LevelsIsRefused) {
  // Gives balanced arrays, for example "[[]]" for 2 levels.
  auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // One level for the frame object and 63 for the arrays make exactly 64, the deepest that is
  // allowed.
  auto ok = DecodeControl(R"({"type":"auth","payload":)" + nested(63) + "}");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->Payload, nested(63));
  // The record's object and 63 arrays also make 64, so the depth check lets this through. It then
  // fails for another reason, an array where a string belongs, which shows that the limit was not
  // what stopped it.
  EXPECT_TRUE(DecodePayload<ErrorPayload>(R"({"message":)" + nested(63) + "}")
                  .error()
                  .text()
                  .starts_with("json: cannot unmarshal array"));

  // The smaller number is one level over the limit once the surrounding object is counted. The
  // large one could exhaust the stack of a recursive parser, so the depth has to be known before
  // parsing begins.
  for (std::size_t levels : {64, 100000}) {
    auto f = DecodeControl(R"({"type":"auth","payload":)" + nested(levels) + "}");
    ASSERT_FALSE(f) << levels;
    EXPECT_EQ(f.error().text(), "decode control frame: json: nested deeper than 64 levels");
    auto p = DecodePayload<AuthPayload>(R"({"token":)" + nested(levels) + "}");
    ASSERT_FALSE(p) << levels;
    // DecodePayload gives the bare JSON error. The words "decode control frame: " are put in front
    // by DecodeControl only.
    EXPECT_EQ(p.error().text(), "json: nested deeper than 64 levels");
  }
  // Objects count as arrays do, and an unclosed deep prefix is refused too.
  std::string objects;
  // Nothing closes these 70 objects, so the text is also invalid JSON. The depth error has to be
  // the one reported, which means depth is judged before the syntax as a whole.
  for (int i = 0; i < 70; ++i) objects += R"({"a":)";
  auto f = DecodeControl(R"({"type":"x","payload":)" + objects);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text(), "decode control frame: json: nested deeper than 64 levels");
}

TEST(ControlDecodeTest, NullPayloadIsKeptAndDecodesToZeroRecord) {
  auto f = DecodeControl(R"({"type":"relay_error","payload":null})");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Payload, "null");
  // A null payload counts as present and leaves the record at its zero values, while the empty
  // text of an absent payload below is an error. Callers can rely on that difference.
  auto p = DecodePayload<ErrorPayload>(f->Payload);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(*p, ErrorPayload{});

  auto absent = DecodeControl(R"({"type":"relay_error"})");
  ASSERT_TRUE(absent);
  auto missing = DecodePayload<ErrorPayload>(absent->Payload);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "missing payload");
}

TEST(ControlDecodeTest, Errors) {
  struct Case {
    std::string input, text;
  };
  // A type that is absent, empty or null gives the same error, and a frame that is just null is
  // treated like one without keys. A value of the wrong kind is reported with the field's name, or
  // with the record's name when the whole frame is of the wrong kind.
  std::vector<Case> cases = {
      {R"({"request_id":"a"})", "decode control frame: missing type"},
      {R"({"type":""})", "decode control frame: missing type"},
      {R"({"type":null})", "decode control frame: missing type"},
      {"null", "decode control frame: missing type"},
      {R"({"type":5})",
       "decode control frame: json: cannot unmarshal number 5 into field ControlFrame.type of type string"},
      {R"({"type":"x","request_id":true})",
       "decode control frame: json: cannot unmarshal bool into field ControlFrame.request_id of type string"},
      {R"(["type"])", "decode control frame: json: cannot unmarshal array into value of type ControlFrame"},
  };
  for (const auto& c : cases) {
    auto f = DecodeControl(c.input);
    ASSERT_FALSE(f) << c.input;
    EXPECT_EQ(f.error().text(), c.text) << c.input;
  }
  // Empty input, an unclosed object, text after the frame and invalid UTF-8. Only the start of the
  // error is compared, so the rest may be the JSON parser's own wording.
  for (std::string bad : {"", "{", R"({"type":"x"} trailing)", "{\"type\":\"\xff\"}"}) {
    auto f = DecodeControl(bad);
    ASSERT_FALSE(f) << bad;
    EXPECT_EQ(f.error().text().rfind("decode control frame: json: ", 0), 0u) << f.error().text();
  }
}

TEST(ControlDecodeTest, PayloadRecords) {
  // The unknown key at the end is ignored. The bandwidth limit is signed, so -1 arrives as -1 and
  // is not refused.
  auto ok = DecodePayload<AuthOKPayload>(
      R"({"account_id":"acc","service":"s","contract_id":"c","plan_id":"p","plan":"Pro","max_relay_count":3,)"
      R"("bandwidth_limit_bytes_per_second":-1,"fixed_ports":[10000,10001],"exp":1700000000,"unknown":{"a":1}})");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, (AuthOKPayload{"acc", "s", "c", "p", "Pro", 3, -1, {10000, 10001}, 1700000000}));

  // The relay id is 2^64 - 1, the largest uint64. It would not survive a detour through a double,
  // which holds only 53 bits exactly.
  auto open = DecodePayload<TCPOpenPayload>(
      R"({"relay_id":18446744073709551615,"stream_id":2,"source_address":"2001:db8::1","source_port":5000,"opened_at_unix":9})");
  ASSERT_TRUE(open) << open.error().text();
  EXPECT_EQ(*open, (TCPOpenPayload{18446744073709551615ULL, 2, "2001:db8::1", 5000, 9}));

  // Missing keys stay zero; null values leave the zero value.
  auto partial = DecodePayload<RelayRegisteredPayload>(R"({"public_host":"h","relay_id":null})");
  ASSERT_TRUE(partial);
  EXPECT_EQ(*partial, (RelayRegisteredPayload{0, "h", 0, ""}));

  auto reauth = DecodePayload<ReauthRequiredPayload>(R"({"exp":-5,"grace_ends_at":7})");
  ASSERT_TRUE(reauth);
  EXPECT_EQ(*reauth, (ReauthRequiredPayload{"", -5, 7, 0}));
}

TEST(ControlDecodeTest, WrongKindsAreErrors) {
  struct Case {
    std::string raw, text;
  };
  // Numbers are not converted to fit: a string "2", a negative or a fraction is refused for an
  // unsigned field. 9223372036854775808 is 2^63, one more than an int64 can hold, and must not
  // wrap to a negative port. When the payload itself is no object, the error names the record and
  // no field.
  std::vector<Case> cases = {
      {R"({"stream_id":"2"})", "json: cannot unmarshal string into field TCPOpenPayload.stream_id of type uint64"},
      {R"({"stream_id":-1})", "json: cannot unmarshal number -1 into field TCPOpenPayload.stream_id of type uint64"},
      {R"({"stream_id":1.5})", "json: cannot unmarshal number 1.5 into field TCPOpenPayload.stream_id of type uint64"},
      {R"({"source_port":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field TCPOpenPayload.source_port of type int64"},
      {R"({"source_address":1})",
       "json: cannot unmarshal number 1 into field TCPOpenPayload.source_address of type string"},
      {R"("abc")", "json: cannot unmarshal string into value of type TCPOpenPayload"},
      {R"([1])", "json: cannot unmarshal array into value of type TCPOpenPayload"},
  };
  for (const auto& c : cases) {
    auto p = DecodePayload<TCPOpenPayload>(c.raw);
    ASSERT_FALSE(p) << c.raw;
    EXPECT_EQ(p.error().text(), c.text) << c.raw;
  }
  // A bad element is reported with the element type int64, a value that is no array with the list
  // type []int64 further down. One bad element fails the whole record.
  auto ports = DecodePayload<AuthOKPayload>(R"({"fixed_ports":[1,"2"]})");
  ASSERT_FALSE(ports);
  EXPECT_EQ(ports.error().text(), "json: cannot unmarshal string into field AuthOKPayload.fixed_ports of type int64");
  auto notArray = DecodePayload<AuthOKPayload>(R"({"fixed_ports":{}})");
  ASSERT_FALSE(notArray);
  EXPECT_EQ(notArray.error().text(),
            "json: cannot unmarshal object into field AuthOKPayload.fixed_ports of type []int64");
  auto syntax = DecodePayload<ErrorPayload>("{");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().text().rfind("json: ", 0), 0u);
}

TEST(ControlRoundTripTest, EncodedFramesDecodeToTheSameRecords) {
  TCPClosePayload close{3, 4, "local_tcp_read_failed"};
  auto text = EncodeControl("tcp_close", "", close);
  ASSERT_TRUE(text);
  auto frame = DecodeControl(*text);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->Type, "tcp_close");
  // The raw text goes from the frame into DecodePayload unchanged, so the comparison covers both
  // steps in both directions.
  auto back = DecodePayload<TCPClosePayload>(frame->Payload);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, close);
}

TEST(MessageTypeTest, WireNamesAreTheProtocolsAndRoundTrip) {
  const std::pair<MessageType, std::string_view> cases[] = {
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
  // Both directions are checked for each row, as they could drift apart when a type is added to
  // one of them only.
  for (auto [type, name] : cases) {
    EXPECT_EQ(WireName(type), name);
    EXPECT_EQ(ParseMessageType(name), type) << name;
  }
  // There is a udp_open but no udp_close, so the latter must not be recognized by analogy. An
  // unknown name gives an empty optional and not an error.
  EXPECT_EQ(ParseMessageType("udp_close"), std::nullopt);
  EXPECT_EQ(ParseMessageType(""), std::nullopt);
  EXPECT_EQ(WireName(StreamCloseReason::Blocked), "blocked");
  // The enumerator names leave out parts of the wire text, so the one cannot be derived from the
  // other. The strings are what a peer sees and must stay as they are.
  EXPECT_EQ(WireName(StreamCloseReason::LocalReadFailed), "local_tcp_read_failed");
  EXPECT_EQ(WireName(StreamCloseReason::PublicIdle), "public_tcp_idle");
  EXPECT_EQ(WireName(StreamCloseReason::RelayBufferFull), "relay_buffer_full");
}

TEST(DecodeMessageTest, EachEndReadsTheTypesSentToItAndKeepsTheRestUnknown) {
  struct Case {
    const char* text;
    Receiver receiver;
    std::optional<MessageType> type;  // none: unknown
  };
  // Whether a type is known depends on the receiving end: auth is for the server only, tcp_close
  // goes both ways. A type meant for the other end is no error, just unknown, and its payload is
  // left unread, so auth_ok without one passes at the server. A heartbeat ignores whatever payload
  // it carries.
  const Case cases[] = {
      {R"({"type":"auth","payload":{"token":"t"}})", Receiver::Server, MessageType::Auth},
      {R"({"type":"auth","payload":{"token":"t"}})", Receiver::Client, std::nullopt},
      {R"({"type":"auth_ok"})", Receiver::Server, std::nullopt},  // its missing payload is not read
      {R"({"type":"tcp_close","payload":{"relay_id":1,"stream_id":2}})", Receiver::Server, MessageType::TCPClose},
      {R"({"type":"tcp_close","payload":{"relay_id":1,"stream_id":2}})", Receiver::Client, MessageType::TCPClose},
      {R"({"type":"heartbeat","payload":"anything"})", Receiver::Client, MessageType::Heartbeat},
      {R"({"type":"udp_open","payload":{}})", Receiver::Client, MessageType::UDPOpen},
      {R"({"type":"udp_open","payload":{}})", Receiver::Server, std::nullopt},
      {R"({"type":"block_list","payload":{"entries":[]}})", Receiver::Server, MessageType::BlockList},
      {R"({"type":"block_list","payload":{"entries":[]}})", Receiver::Client, std::nullopt},
      {R"({"type":"udp_close","payload":{}})", Receiver::Client, std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = DecodeMessageText(c.text, c.receiver);
    ASSERT_TRUE(m) << c.text;
    EXPECT_EQ(TypeOf(*m), c.type) << c.text;
  }
  // An unknown message keeps its type, request id and raw payload, so nothing of the frame's main
  // fields is lost, and WireNameOf can still give the name it arrived with.
  auto unknown = DecodeMessageText(R"({"type":"udp_close","request_id":"r","payload":{"a":1}})", Receiver::Client);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(std::get<UnknownMessage>(*unknown), (UnknownMessage{"udp_close", "r", R"({"a":1})"}));
  EXPECT_EQ(WireNameOf(*unknown), "udp_close");
  auto open = DecodeMessageText(
      R"({"type":"tcp_open","payload":{"relay_id":7,"stream_id":9,"source_address":"203.0.113.5","source_port":5000}})",
      Receiver::Client);
  ASSERT_TRUE(open);
  // std::get throws when the variant holds another message, so this line also checks the type. The
  // reference points into open and is good only as long as that lives.
  const auto& p = std::get<TCPOpenMessage>(*open).Payload;
  EXPECT_EQ(p.RelayID, 7u);
  EXPECT_EQ(p.StreamID, 9u);
  EXPECT_EQ(p.SourceAddress, "203.0.113.5");
  EXPECT_EQ(WireNameOf(*open), "tcp_open");
}

TEST(DecodeMessageTest, PayloadRulesAndErrorTexts) {
  struct Case {
    const char* text;
    Receiver receiver;
    std::optional<MessageType> errType;  // none with `err` set: the frame itself
    const char* err;                     // nullptr: decodes
  };
  // A missing payload is an error for tcp_open and auth, but gives a zeroed record for
  // relay_error. Optional means that it may be absent, not that it may be wrong: the error message
  // with a number as its code is refused. The text names the message type ahead of the JSON error.
  const Case cases[] = {
      {R"({"type":"tcp_open"})", Receiver::Client, MessageType::TCPOpen, "decode tcp_open payload: missing payload"},
      {R"({"type":"auth"})", Receiver::Server, MessageType::Auth, "decode auth payload: missing payload"},
      {R"({"type":"relay_register","payload":{"local_port":"x"}})", Receiver::Server, MessageType::RelayRegister,
       "decode relay_register payload: json: cannot unmarshal string into field RelayRegisterPayload.local_port of "
       "type int64"},
      {R"({"type":"relay_error"})", Receiver::Client, std::nullopt, nullptr},  // optional: zeroed record
      {R"({"type":"error","payload":{"code":5}})", Receiver::Client, MessageType::Error,
       "decode error payload: json: cannot unmarshal number 5 into field ErrorPayload.code of type string"},
      {R"({"payload":{}})", Receiver::Client, std::nullopt, "decode control frame: missing type"},
  };
  for (const auto& c : cases) {
    auto m = DecodeMessageText(c.text, c.receiver);
    if (!c.err) {
      EXPECT_TRUE(m) << c.text;
      continue;
    }
    ASSERT_FALSE(m) << c.text;
    // The type is set when the frame was readable and only its payload failed, which tells the
    // caller which message went wrong. It stays empty when the frame itself could not be decoded.
    EXPECT_EQ(m.error().Type, c.errType) << c.text;
    EXPECT_EQ(m.error().Error.text(), c.err) << c.text;
  }
  auto relayError = DecodeMessageText(R"({"type":"relay_error"})", Receiver::Client);
  ASSERT_TRUE(relayError);
  EXPECT_EQ(std::get<RelayErrorMessage>(*relayError).Payload, ErrorPayload{});
}

TEST(DecodeMessageTest, EncodedMessagesDecodeBackToThemselves) {
  // The record holds the reason as text and not as an enumerator, so the wire name has to be
  // converted to a string here.
  const TCPCloseMessage close{"", {3, 4, std::string(WireName(StreamCloseReason::PublicWriteTimeout))}};
  auto text = EncodeMessage(close);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"type":"tcp_close","payload":{"relay_id":3,"stream_id":4,"reason":"public_tcp_write_timeout"}})");
  auto back = DecodeMessageText(*text, Receiver::Client);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<TCPCloseMessage>(*back), close);
  auto beat = EncodeMessage(HeartbeatMessage{});
  ASSERT_TRUE(beat);
  // A message without a payload has no payload key at all, not a null or an empty object.
  EXPECT_EQ(*beat, R"({"type":"heartbeat"})");
}

// The extensions of our own server: what other peers ignore stays out of
// the bytes when unused, and a list with a non-text entry is refused.
TEST(ExtensionMessagesTest, RoundTripAndStayOutOfPlainFrames) {
  // Extensions is not named among the initializers and so is empty, which must keep its key out of
  // the encoded frame.
  RelayRegisteredPayload plain{.RelayID = 1, .PublicHost = "h", .PublicPort = 2, .ProtocolMode = "tcp_only"};
  auto plainText = EncodeControl(MessageType::RelayRegistered, "", plain);
  ASSERT_TRUE(plainText);
  EXPECT_EQ(plainText->find("extensions"), std::string::npos);

  RelayRegisteredPayload extended = plain;
  extended.Extensions = {"udp_open", "block_list"};
  auto text = EncodeControl(MessageType::RelayRegistered, "", extended);
  ASSERT_TRUE(text);
  auto back = DecodeMessageText(*text, Receiver::Client);
  ASSERT_TRUE(back);
  const auto& got = std::get<RelayRegisteredMessage>(*back).Payload;
  // The whole record is compared, so the list of extensions has to come back with its order kept
  // and the plain fields untouched.
  EXPECT_EQ(got, extended);
  EXPECT_TRUE(HasExtension(got, ExtensionUDPOpen));
  EXPECT_TRUE(HasExtension(got, ExtensionBlockList));
  // An empty list means that no extension is offered; a peer that does not send the key looks the
  // same.
  EXPECT_FALSE(HasExtension(plain, ExtensionUDPOpen));

  auto open = DecodeMessageText(
      R"({"type":"udp_open","payload":{"relay_id":3,"stream_id":4,"source_address":"2001:db8::1","source_port":19132}})",
      Receiver::Client);
  ASSERT_TRUE(open);
  EXPECT_EQ(std::get<UDPOpenMessage>(*open).Payload, (UDPOpenPayload{3, 4, "2001:db8::1", 19132}));

  auto list = EncodeControl(MessageType::BlockList, "", BlockListPayload{{"203.0.113.0/24", "2001:db8::7"}});
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, R"({"type":"block_list","payload":{"entries":["203.0.113.0/24","2001:db8::7"]}})");
  // The first entry is good text, but the number after it fails the whole message, so no half-read
  // block list can come out. The error still carries the type, because the frame was readable.
  auto bad = DecodeMessageText(R"({"type":"block_list","payload":{"entries":["a",7]}})", Receiver::Server);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Type, MessageType::BlockList);
}

}  // namespace
}  // namespace quorvel::protocol

/*
 * Checks the binary data frame codec against bytes laid out by hand: version, kind, two reserved
 * bytes, then relay id, stream id and payload length with the high byte first, 24 bytes in all,
 * followed by the payload. The two helpers build such messages without calling the codec, so
 * encoder and decoder are held to an independent layout and not just to one another. Decoding is
 * tested for the values it reads, the view it returns and the order of its refusals; encoding is
 * tested as a whole frame and in two header-only forms.
 */
#include "protocol/data.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::protocol {
namespace {

std::vector<std::uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<std::uint8_t> out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// The length is written as given and no payload is added, so a test can announce 99 bytes and send
// none. Version and kind are plain ints so that values the codec must refuse can be written too.
std::vector<std::uint8_t> header(int version, int kind, std::uint32_t length, std::uint64_t relay = 0,
                                 std::uint64_t stream = 0) {
  std::vector<std::uint8_t> h{static_cast<std::uint8_t>(version), static_cast<std::uint8_t>(kind), 0, 0};
  // Shifting by 56 first and by 0 last puts the high byte in front: relay 1 becomes seven zero
  // bytes and then 0x01.
  for (int i = 7; i >= 0; --i) h.push_back(static_cast<std::uint8_t>(relay >> (8 * i)));
  for (int i = 7; i >= 0; --i) h.push_back(static_cast<std::uint8_t>(stream >> (8 * i)));
  for (int i = 3; i >= 0; --i) h.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  return h;
}

TEST(DataFrameTest, EncodesTheDocumentedExample) {
  const std::string payload = "abc";
  DataFrame f;
  // Version is left alone, yet the first expected byte is 0x01, so a default frame has to encode
  // as version 1.
  f.Kind = DataKindTCP;
  f.RelayID = 1;
  f.StreamID = 2;
  f.Payload = {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()};
  auto out = EncodeDataFrame(f);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out,
            bytes({0x01, 0x01, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 3, 'a', 'b', 'c'}));
}

TEST(DataFrameTest, RoundTripKeepsEveryFieldAndViewsThePayload) {
  // The sixteen id bytes all differ, so swapped ids or a wrong byte order cannot pass.
  auto msg = header(1, 2, 4, 0xFEDCBA9876543210ULL, 0x0102030405060708ULL);
  msg[2] = 0xAB;  // reserved: carried, not checked
  msg[3] = 0xCD;
  for (int b : {9, 8, 7, 6}) msg.push_back(static_cast<std::uint8_t>(b));
  auto f = DecodeDataFrame(msg);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->Version, 1);
  EXPECT_EQ(f->Kind, DataKindUDP);
  EXPECT_EQ(f->Reserved, 0xABCD);
  EXPECT_EQ(f->RelayID, 0xFEDCBA9876543210ULL);
  EXPECT_EQ(f->StreamID, 0x0102030405060708ULL);
  ASSERT_EQ(f->Payload.size(), 4u);
  EXPECT_EQ(f->Payload.data(), msg.data() + 24);  // no copy
  auto again = EncodeDataFrame(*f);
  ASSERT_TRUE(again);
  msg[2] = msg[3] = 0;  // the encoder always writes reserved as 0
  EXPECT_EQ(*again, msg);
}

TEST(DataFrameTest, EmptyPayload) {
  // The message is a temporary that is gone after this statement, so only the size of the returned
  // view is looked at.
  auto f = DecodeDataFrame(header(1, 1, 0));
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_TRUE(f->Payload.empty());
}

// Rows with two faults fix the order of the checks: size, version, kind, length. Two bytes of 9
// are reported as too short, not as version 9, and kind 3 with a length of 99 is reported for its
// kind.
TEST(DataFrameTest, DecodeErrorsInCheckOrder) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> msg;
    std::string text;
  };
  // Lengthens the message but leaves its length field alone, which makes the two disagree: 5
  // announced with 3 present, or 0 announced with 3 present.
  auto withBody = [](std::vector<std::uint8_t> h, size_t n) {
    h.resize(h.size() + n, 'x');
    return h;
  };
  std::vector<std::uint8_t> tooShort = header(1, 1, 0);
  tooShort.pop_back();
  std::vector<Case> cases = {
      {"empty", {}, "data frame too short: 0"},
      {"23 bytes", tooShort, "data frame too short: 23"},
      {"short beats version", bytes({9, 9}), "data frame too short: 2"},
      {"version 2 with bad kind", header(2, 7, 0), "unsupported data frame version: 2"},
      {"version 0", header(0, 1, 0), "unsupported data frame version: 0"},
      {"kind 0", header(1, 0, 0), "unsupported data frame kind: 0"},
      {"kind 3 with bad length", header(1, 3, 99), "unsupported data frame kind: 3"},
      {"length too big", withBody(header(1, 1, 5), 3), "payload length mismatch: header=5 actual=3"},
      {"length too small", withBody(header(1, 2, 0), 3), "payload length mismatch: header=0 actual=3"},
      {"length max", header(1, 1, 0xFFFFFFFF), "payload length mismatch: header=4294967295 actual=0"},
  };
  for (const auto& c : cases) {
    auto f = DecodeDataFrame(c.msg);
    ASSERT_FALSE(f) << c.name;
    EXPECT_EQ(f.error().text(), c.text) << c.name;
  }
}

TEST(DataFrameTest, EncodeErrors) {
  struct Case {
    std::uint8_t version, kind;
    std::string text;
  };
  // The first row has both fields wrong and must name the version. The last has version 0 and must
  // name the kind: the encoder lets version 0 pass, while the decoder refuses it.
  for (const auto& c : std::vector<Case>{{2, 9, "unsupported data frame version: 2"},
                                         {1, 0, "unsupported data frame kind: 0"},
                                         {0, 3, "unsupported data frame kind: 3"}}) {
    DataFrame f;
    f.Version = c.version;
    f.Kind = c.kind;
    auto out = EncodeDataFrame(f);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), c.text);
  }
}

// The header encoder serves the client (header written apart from the
// payload), the server (header written in front of a received payload) and
// EncodeDataFrame: all three must put out the layout built byte by byte here.
TEST(DataFrameTest, HeaderEncodersMatchTheLayout) {
  struct Case {
    std::uint8_t kind;
    std::uint64_t relayID, streamID;
    std::size_t size;
  };
  // The last row's ids sit on either side of the 32-bit limit; cut to 32 bits, its stream id would
  // become 0.
  const std::vector<Case> cases = {
      {DataKindTCP, 7, 1, 0},
      {DataKindTCP, 0xfedcba9876543210u, 0x0123456789abcdefu, 32768},
      {DataKindUDP, 1, 2, 1400},
      {DataKindUDP, 0, 0xffffffffffffffffu, 65507},
      {DataKindTCP, 0x00000000ffffffffu, 0x0000000100000000u, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + "/" + std::to_string(c.relayID) + "/" + std::to_string(c.size));
    const auto want = header(1, c.kind, static_cast<std::uint32_t>(c.size), c.relayID, c.streamID);
    std::vector<std::uint8_t> payload(c.size);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 31 + 7);

    // Prefilled with 0xEE so that a header byte the encoder leaves unwritten, the reserved zeros
    // included, shows up as a difference.
    std::vector<std::uint8_t> raw(DataFrameHeaderSize, 0xEE);
    EncodeDataFrameHeader(c.kind, c.relayID, c.streamID, static_cast<std::uint32_t>(c.size), raw.data());
    EXPECT_EQ(raw, want);

    DataFrame f;
    f.Kind = c.kind;
    f.Reserved = 0xffff;  // never written
    f.RelayID = c.relayID;
    f.StreamID = c.streamID;
    f.Payload = payload;
    // This form takes the length from Payload.size() and can fail, unlike the raw one above, which
    // is handed the length and a buffer of DataFrameHeaderSize bytes.
    auto checked = EncodeDataFrameHeader(f);
    ASSERT_TRUE(checked) << checked.error().text();
    EXPECT_EQ(std::vector<std::uint8_t>(checked->begin(), checked->end()), want);

    auto whole = EncodeDataFrame(f);
    ASSERT_TRUE(whole) << whole.error().text();
    auto wantWhole = want;
    wantWhole.insert(wantWhole.end(), payload.begin(), payload.end());
    EXPECT_EQ(*whole, wantWhole);
  }
}

TEST(DataFrameTest, CheckedHeaderRefusesWhatTheEncoderRefuses) {
  struct Case {
    std::uint8_t version, kind;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{{2, DataKindTCP, "unsupported data frame version: 2"},
                                         {1, 3, "unsupported data frame kind: 3"},
                                         {0, 0, "unsupported data frame kind: 0"}}) {
    DataFrame f;
    f.Version = c.version;
    f.Kind = c.kind;
    auto header = EncodeDataFrameHeader(f);
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error().text(), c.text);
  }
}

}  // namespace
}  // namespace quorvel::protocol

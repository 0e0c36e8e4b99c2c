/*
 * Converts data frames to and from their binary form, keeping no state between calls. Both
 * encoders that take a DataFrame share one set of checks before the raw overload, which checks
 * nothing itself, lays out the header. Decoding reads the same offsets, applies the same kind rule
 * and also requires the length field to match the message size.
 */
#include "protocol/data.h"

#include <limits>
#include <string>

namespace quorvel::protocol {

namespace {

// Fills from the last byte backwards, so 0x0102 in 2 bytes becomes 01 02; bits above the given
// width are dropped.
void putBE(std::uint8_t* out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(v & 0xff);
    v >>= 8;
  }
}

// Does no bounds check: DecodeDataFrame calls it only after making sure the whole header is
// present.
std::uint64_t getBE(std::span<const std::uint8_t> in, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | in[at + static_cast<std::size_t>(i)];
  return v;
}

}  // namespace

void EncodeDataFrameHeader(std::uint8_t kind, std::uint64_t relayID, std::uint64_t streamID, std::uint32_t payloadSize,
                           std::uint8_t* out) {
  out[0] = DataFrameVersion;
  out[1] = kind;
  putBE(out + 2, 0, 2);  // reserved, always written as 0
  putBE(out + 4, relayID, 8);
  putBE(out + 12, streamID, 8);
  putBE(out + 20, payloadSize, 4);
}

Result<std::array<std::uint8_t, DataFrameHeaderSize>> EncodeDataFrameHeader(const DataFrame& frame) {
  // A default-constructed frame has version 0 and passes here, whereas a received version 0 is
  // refused by DecodeDataFrame.
  std::uint8_t version = frame.Version == 0 ? DataFrameVersion : frame.Version;
  if (version != DataFrameVersion) return fail("unsupported data frame version: " + std::to_string(version));
  if (frame.Kind != DataKindTCP && frame.Kind != DataKindUDP) {
    return fail("unsupported data frame kind: " + std::to_string(frame.Kind));
  }
  // The length field is 32 bits; a larger payload cannot be framed.
  if (frame.Payload.size() > std::numeric_limits<std::uint32_t>::max()) {
    return fail("data frame payload too large: " + std::to_string(frame.Payload.size()));
  }
  std::array<std::uint8_t, DataFrameHeaderSize> header{};
  EncodeDataFrameHeader(frame.Kind, frame.RelayID, frame.StreamID, static_cast<std::uint32_t>(frame.Payload.size()),
                        header.data());
  return header;
}

Result<std::vector<std::uint8_t>> EncodeDataFrame(const DataFrame& frame) {
  auto header = EncodeDataFrameHeader(frame);
  if (!header) return fail(header.error());
  std::vector<std::uint8_t> out;
  out.reserve(DataFrameHeaderSize + frame.Payload.size());
  out.insert(out.end(), header->begin(), header->end());
  out.insert(out.end(), frame.Payload.begin(), frame.Payload.end());
  return out;
}

Result<DataFrame> DecodeDataFrame(std::span<const std::uint8_t> data) {
  if (data.size() < DataFrameHeaderSize) return fail("data frame too short: " + std::to_string(data.size()));
  DataFrame f;
  f.Version = data[0];
  if (f.Version != DataFrameVersion) return fail("unsupported data frame version: " + std::to_string(f.Version));
  f.Kind = data[1];
  if (f.Kind != DataKindTCP && f.Kind != DataKindUDP) {
    return fail("unsupported data frame kind: " + std::to_string(f.Kind));
  }
  // Kept for the caller but not checked; encoding ignores this field, so a nonzero value does not
  // survive a round trip.
  f.Reserved = static_cast<std::uint16_t>(getBE(data, 2, 2));
  f.RelayID = getBE(data, 4, 8);
  f.StreamID = getBE(data, 12, 8);
  std::uint64_t length = getBE(data, 20, 4);
  // Cannot wrap below zero after the size check above. A 30-byte message must announce 6; a
  // 24-byte one must announce 0 and yields an empty payload.
  std::size_t actual = data.size() - DataFrameHeaderSize;
  if (length != actual)
    return fail("payload length mismatch: header=" + std::to_string(length) + " actual=" + std::to_string(actual));
  f.Payload = data.subspan(DataFrameHeaderSize);
  return f;
}

}  // namespace quorvel::protocol

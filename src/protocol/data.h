// Data frames of the relay protocol: one binary WebSocket message holding a
// 24-byte big-endian header and the bytes of a TCP stream or one UDP datagram.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"

namespace quorvel::protocol {

inline constexpr std::uint8_t DataFrameVersion = 1;
inline constexpr std::uint8_t DataKindTCP = 1;
inline constexpr std::uint8_t DataKindUDP = 2;
inline constexpr std::size_t DataFrameHeaderSize = 24;

struct DataFrame {
  std::uint8_t Version = 0;
  std::uint8_t Kind = 0;
  std::uint16_t Reserved = 0;
  std::uint64_t RelayID = 0;
  std::uint64_t StreamID = 0;
  // A view: after decoding it refers into the message; a caller that keeps
  // the bytes beyond handling the message copies them.
  std::span<const std::uint8_t> Payload;
};

// Writes the 24-byte header of a version-1 data frame to out[0..24): the
// caller has checked the kind and that the payload size fits the 32-bit
// length field. For senders that receive the payload right behind the header.
void EncodeDataFrameHeader(std::uint8_t kind, std::uint64_t relayID, std::uint64_t streamID, std::uint32_t payloadSize,
                           std::uint8_t* out);

// The header of `frame` with EncodeDataFrame's checks (version, kind, payload
// size); for senders that write the payload from where it lies.
Result<std::array<std::uint8_t, DataFrameHeaderSize>> EncodeDataFrameHeader(const DataFrame& frame);

// One new buffer of 24 + payload bytes. A version of 0 is written as 1.
Result<std::vector<std::uint8_t>> EncodeDataFrame(const DataFrame& frame);

// Decodes without copying: the payload refers to bytes 24.. of `data`.
Result<DataFrame> DecodeDataFrame(std::span<const std::uint8_t> data);

}  // namespace quorvel::protocol

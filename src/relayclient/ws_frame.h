// WebSocket framing for the client side of a connection (RFC 6455): frame
// headers, masking, the opening handshake's accept key and the UTF-8 check
// of text messages. Pure functions, no I/O; the connection in
// connection.cpp drives them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::relayclient::ws {

inline constexpr int OpContinuation = 0x0;
inline constexpr int OpText = 0x1;
inline constexpr int OpBinary = 0x2;
inline constexpr int OpClose = 0x8;
inline constexpr int OpPing = 0x9;
inline constexpr int OpPong = 0xA;

// The longest client frame header: 2 bytes, a 64-bit length, the mask key.
inline constexpr std::size_t MaxClientHeaderBytes = 14;
// Control frames carry at most this many payload bytes.
inline constexpr std::size_t MaxControlPayload = 125;

struct FrameHeader {
  bool fin = false;
  int opcode = 0;
  std::uint64_t length = 0;    // payload bytes
  std::size_t headerBytes = 0;  // bytes before the payload
};

// The header of a frame sent by the server, from the bytes received so far.
// nullopt with an empty `error` means more bytes are needed; a set `error`
// is a protocol violation (reserved bits, a masked frame, an unknown opcode,
// a fragmented or oversized control frame, a non-minimal or 64-bit length
// with the top bit set).
struct ParsedHeader {
  std::optional<FrameHeader> header;
  std::string error;
};
ParsedHeader parseServerFrameHeader(std::span<const std::uint8_t> bytes);

// Writes the header of a masked client frame into `out` (room for
// MaxClientHeaderBytes) and returns its length.
std::size_t writeClientFrameHeader(std::uint8_t* out, bool fin, int opcode, std::uint64_t length,
                                   std::uint32_t maskKey);

// Copies `n` bytes from `src` to `dst` masked with `maskKey` (the four key
// bytes in wire order, most significant first), `offset` being the position
// of src[0] within the frame's payload. `dst` may equal `src`.
void maskCopy(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, std::uint32_t maskKey, std::uint64_t offset);

// The Sec-WebSocket-Accept value the server must answer to `key`.
std::string acceptKey(std::string_view key);

// Whether `bytes` is well-formed UTF-8 (no overlongs, surrogates or code
// points above U+10FFFF).
bool validUTF8(std::span<const std::uint8_t> bytes);

}  // namespace quorvel::relayclient::ws

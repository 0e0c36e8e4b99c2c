// WebSocket framing for the client side of a connection (RFC 6455): frame
// headers, masking, the opening handshake's accept key and the UTF-8 check
// of text messages. Pure functions, no I/O; the connection drives them
// (connection_open.cpp the accept key, connection.cpp the frames).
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

// The largest message the client takes, its fragments together. The relay
// sends nothing near this size; a larger message ends the connection before
// its bytes are read, instead of growing the read buffer without bound.
inline constexpr std::uint64_t MaxMessageBytes = 16 * 1024 * 1024;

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

// A message being put together from its data frames.
struct MessageAssembly {
  int opcode = 0;           // OpText or OpBinary while a message is under way, else 0
  std::uint64_t bytes = 0;  // payload bytes of its frames so far
};

// Whether the data frame (text, binary or continuation) with header `h` may
// follow what `m` has so far: empty when it may, else the violation (a
// continuation without a message, a new message inside a fragmented one, a
// message over MaxMessageBytes). Judged from the header alone, so an
// oversized message is refused before its payload is read.
std::string checkDataFrame(const MessageAssembly& m, const FrameHeader& h);

// Adds a data frame that checkDataFrame accepted to `m`; the frame that ends
// the message leaves `m` empty for the next one.
void addDataFrame(MessageAssembly& m, const FrameHeader& h);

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

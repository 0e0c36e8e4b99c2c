/*
 * Reads, checks and writes WebSocket frames as plain computations that keep no state between
 * calls. Receiving goes in steps: parseServerFrameHeader turns the first bytes into a FrameHeader,
 * checkDataFrame judges it against the caller's MessageAssembly, and addDataFrame then records it,
 * so the last two must be called in that order for each data frame. Sending pairs
 * writeClientFrameHeader with maskCopy, which must get the same mask key. The handshake digest and
 * the UTF-8 check stand apart from both paths.
 */
#include "relayclient/ws_frame.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>

namespace quorvel::relayclient::ws {

ParsedHeader parseServerFrameHeader(std::span<const std::uint8_t> b) {
  ParsedHeader out;
  if (b.size() < 2) return out;
  const bool fin = (b[0] & 0x80) != 0;
  const int rsv = b[0] & 0x70;
  const int opcode = b[0] & 0x0F;
  const bool masked = (b[1] & 0x80) != 0;
  const int len7 = b[1] & 0x7F;
  // No extension is negotiated, so every reserved bit must be clear.
  if (rsv != 0) {
    out.error = "reserved bits set in a frame";
    return out;
  }
  const bool control = opcode >= 0x8;
  if (opcode != OpContinuation && opcode != OpText && opcode != OpBinary && opcode != OpClose && opcode != OpPing &&
      opcode != OpPong) {
    out.error = "frame with the reserved opcode " + std::to_string(opcode);
    return out;
  }
  if (masked) {
    out.error = "masked frame from the server";
    return out;
  }
  // A len7 of 126 or 127 announces an extended length, so this one comparison also refuses control
  // frames that use one.
  if (control && (!fin || len7 > static_cast<int>(MaxControlPayload))) {
    out.error = "fragmented or oversized control frame";
    return out;
  }
  std::size_t headerBytes = 2;
  std::uint64_t length = static_cast<std::uint64_t>(len7);
  if (len7 == 126) {
    // Neither header nor error is set here, which tells the caller to retry with more bytes;
    // parsing then starts again from b[0].
    if (b.size() < 4) return out;
    length = (std::uint64_t{b[2]} << 8) | b[3];
    headerBytes = 4;
    // For example, length bytes 00 7D give 125, which fits the 7-bit field and is refused.
    if (length < 126) {
      out.error = "frame length not in its shortest form";
      return out;
    }
  } else if (len7 == 127) {
    if (b.size() < 10) return out;
    length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | b[2 + static_cast<std::size_t>(i)];
    headerBytes = 10;
    if ((length >> 63) != 0) {
      out.error = "frame length with the top bit set";
      return out;
    }
    if (length <= 0xFFFF) {
      out.error = "frame length not in its shortest form";
      return out;
    }
  }
  out.header = FrameHeader{.fin = fin, .opcode = opcode, .length = length, .headerBytes = headerBytes};
  return out;
}

// Expects data frames only: a ping passed in during a fragmented message would be reported as a
// new message.
std::string checkDataFrame(const MessageAssembly& m, const FrameHeader& h) {
  std::uint64_t before = m.bytes;
  if (h.opcode == OpContinuation) {
    if (m.opcode == 0) return "continuation frame without a message";
  } else {
    if (m.opcode != 0) return "new message inside a fragmented one";
    before = 0;
  }
  // Checked frames keep m.bytes within the limit, so the subtraction cannot wrap. With 10 MiB
  // gathered, 6 MiB remain and a 7 MiB continuation is refused.
  if (h.length > MaxMessageBytes - before) return "message larger than 16 MiB";
  return {};
}

void addDataFrame(MessageAssembly& m, const FrameHeader& h) {
  if (h.fin) {
    m = {};
    return;
  }
  if (h.opcode != OpContinuation) {
    m.opcode = h.opcode;
    m.bytes = 0;
  }
  m.bytes += h.length;
}

// A length of 300 with fin and OpBinary gives 82 FE 01 2C and then four key bytes, 8 in all.
std::size_t writeClientFrameHeader(std::uint8_t* out, bool fin, int opcode, std::uint64_t length,
                                   std::uint32_t maskKey) {
  std::size_t n = 0;
  out[n++] = static_cast<std::uint8_t>((fin ? 0x80 : 0) | (opcode & 0x0F));
  if (length < 126) {
    out[n++] = static_cast<std::uint8_t>(0x80 | length);
  } else if (length <= 0xFFFF) {
    out[n++] = 0x80 | 126;
    out[n++] = static_cast<std::uint8_t>(length >> 8);
    out[n++] = static_cast<std::uint8_t>(length);
  } else {
    out[n++] = 0x80 | 127;
    for (int i = 7; i >= 0; --i) out[n++] = static_cast<std::uint8_t>(length >> (8 * i));
  }
  for (int i = 3; i >= 0; --i) out[n++] = static_cast<std::uint8_t>(maskKey >> (8 * i));
  return n;
}

void maskCopy(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, std::uint32_t maskKey, std::uint64_t offset) {
  std::uint8_t key[4];
  for (int i = 0; i < 4; ++i) key[i] = static_cast<std::uint8_t>(maskKey >> (8 * (3 - i)));
  // The key as it lines up with src[0], repeated over eight bytes, so the
  // bulk is masked a word at a time (the compiler widens this further).
  std::uint8_t pattern[8];
  // Starting at the offset lets a payload be masked in pieces: at offset 5 the pattern begins with
  // key[1].
  for (std::size_t i = 0; i < 8; ++i) pattern[i] = key[(offset + i) % 4];
  std::uint64_t word;
  std::memcpy(&word, pattern, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    // memcpy allows unaligned buffers, and since the pattern is loaded the same way, the result
    // doesn't depend on the machine's byte order.
    std::memcpy(&v, src + i, 8);
    v ^= word;
    std::memcpy(dst + i, &v, 8);
  }
  for (; i < n; ++i) dst[i] = src[i] ^ pattern[i % 8];
}

std::string acceptKey(std::string_view key) {
  static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string joined(key);
  joined += guid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  // 20 digest bytes encode to 28 characters; the extra byte holds the terminating NUL that
  // EVP_EncodeBlock writes, and the resize drops it.
  std::string out(4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, SHA_DIGEST_LENGTH);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Needs the whole text at once, since a character split between two calls fails as cut short.
// Empty input is valid.
bool validUTF8(std::span<const std::uint8_t> b) {
  std::size_t i = 0;
  const std::size_t n = b.size();
  while (i < n) {
    const std::uint8_t c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    // Starting at C2 leaves out C0 and C1, which could only begin overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= n) return false;  // cut short
    for (std::size_t k = 1; k <= extra; ++k) {
      const std::uint8_t cc = b[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Catches what the lead byte alone lets through: E0 80 80 decodes to 0, ED A0 80 to the
    // surrogate D800, and F4 90 80 80 to 110000.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace quorvel::relayclient::ws

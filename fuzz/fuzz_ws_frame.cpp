// Bytes from the relay server after the WebSocket upgrade, read frame by
// frame as the client's connection reads them: header checks, fragment order
// and the message size cap, whatever the bytes. Each header that reads is
// also checked against our own header writer and masking.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "relayclient/ws_frame.h"

using namespace quorvel::relayclient::ws;

namespace {

bool sameHeader(const FrameHeader& a, const FrameHeader& b) {
  return a.fin == b.fin && a.opcode == b.opcode && a.length == b.length && a.headerBytes == b.headerBytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  MessageAssembly message;
  std::vector<std::uint8_t> assembled;  // the message under way
  std::size_t at = 0;
  while (at < size) {
    const auto rest = input.subspan(at);
    const auto parsed = parseServerFrameHeader(rest);
    // Fewer bytes give either "more needed" or the same verdict, never
    // another one: the connection parses whatever has arrived so far.
    for (std::size_t cut = 0; cut < std::min(rest.size(), MaxClientHeaderBytes); ++cut) {
      const auto partial = parseServerFrameHeader(rest.first(cut));
      if (!partial.error.empty() && partial.error != parsed.error) __builtin_trap();
      if (partial.header && !(parsed.header && sameHeader(*partial.header, *parsed.header))) __builtin_trap();
    }
    if (!parsed.header) break;  // a violation, or the bytes end inside a header
    const FrameHeader h = *parsed.header;
    if (h.opcode < OpClose && !checkDataFrame(message, h).empty()) break;
    if (h.length > rest.size() - h.headerBytes) break;  // the payload never comes
    const auto payload = rest.subspan(h.headerBytes, static_cast<std::size_t>(h.length));

    // Our own header for this frame, the mask bit cleared, reads back as it.
    std::uint32_t key = 0;
    std::memcpy(&key, rest.data(), std::min<std::size_t>(rest.size(), sizeof key));
    std::uint8_t header[MaxClientHeaderBytes];
    const std::size_t n = writeClientFrameHeader(header, h.fin, h.opcode, h.length, key);
    header[1] &= 0x7F;
    const auto back = parseServerFrameHeader({header, n - 4});
    if (!back.header || !sameHeader(*back.header, h)) __builtin_trap();

    // Masking twice, at any offset and in place, gives the payload back.
    std::vector<std::uint8_t> masked(payload.size());
    maskCopy(masked.data(), payload.data(), payload.size(), key, at);
    maskCopy(masked.data(), masked.data(), masked.size(), key, at);
    if (!std::equal(masked.begin(), masked.end(), payload.begin())) __builtin_trap();

    at += h.headerBytes + payload.size();
    if (h.opcode >= OpClose) continue;
    addDataFrame(message, h);
    assembled.insert(assembled.end(), payload.begin(), payload.end());
    if (assembled.size() > MaxMessageBytes) __builtin_trap();
    if (h.fin) {
      (void)validUTF8(assembled);
      assembled.clear();
    }
  }
  if (acceptKey(std::string_view(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 64))).size() != 28) {
    __builtin_trap();
  }
  return 0;
}

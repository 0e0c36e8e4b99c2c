// Binary data frames: decoding any bytes is safe, and a decoded frame
// encodes back to the same bytes apart from the reserved field.
#include <cstdint>
#include <cstring>
#include <span>

#include "protocol/data.h"

using namespace quorvel::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto frame = DecodeDataFrame(std::span<const std::uint8_t>(data, size));
  if (!frame) return 0;
  auto encoded = EncodeDataFrame(*frame);
  if (!encoded || encoded->size() != size) __builtin_trap();
  if (std::memcmp(encoded->data(), data, 2) != 0 || std::memcmp(encoded->data() + 4, data + 4, size - 4) != 0) {
    __builtin_trap();
  }
  return 0;
}

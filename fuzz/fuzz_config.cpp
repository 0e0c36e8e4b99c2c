// Configuration files: any bytes either load into a valid configuration or
// fail with an error; nothing else.
#include <cstdint>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = quorvel::config::LoadFromString(text);
  if (cfg && !cfg->Validate()) __builtin_trap();
  return 0;
}

// Messages from a browser tab, as any local web page could send them to the
// browser host: whatever the bytes, reading them never crashes, and a call's
// arguments always come out as one JSON array text.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "host_web/tab_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto msg = quorvel::host_web::parseTabMessage(text);
  if (msg && msg->kind == quorvel::host_web::TabMessage::Kind::Call && !nlohmann::json::accept(msg->args)) {
    __builtin_trap();
  }
  return 0;
}

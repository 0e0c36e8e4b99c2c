#include "host_web/tab_message.h"

#include <nlohmann/json.hpp>

#include "base/json_depth.h"

namespace quorvel::host_web {

std::optional<TabMessage> parseTabMessage(std::string_view text) {
  using nlohmann::json;
  // Checked before parsing: the arguments are written out again below,
  // which recurses once per level.
  if (!jsonDepthWithin(text)) return std::nullopt;
  const json msg = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (!msg.is_object()) return std::nullopt;

  TabMessage out;
  if (auto auth = msg.find("auth"); auth != msg.end()) {
    if (!auth->is_string()) return std::nullopt;
    out.kind = TabMessage::Kind::Auth;
    out.token = auth->get<std::string>();
    return out;
  }
  // Answers carry the id back as it came; only plain integers are ids.
  auto id = msg.find("id");
  if (id == msg.end() || !id->is_number_integer()) return std::nullopt;
  out.id = id->dump();
  if (auto call = msg.find("call"); call != msg.end() && call->is_string()) {
    out.kind = TabMessage::Kind::Call;
    out.name = call->get<std::string>();
    auto args = msg.find("args");
    out.args = args == msg.end() ? "[]" : args->dump(-1, ' ', false, json::error_handler_t::replace);
    return out;
  }
  if (auto runtime = msg.find("runtime"); runtime != msg.end() && runtime->is_string()) {
    out.kind = TabMessage::Kind::Runtime;
    out.name = runtime->get<std::string>();
    return out;
  }
  out.kind = TabMessage::Kind::Runtime;  // a runtime operation with no name: refused by the host
  return out;
}

}  // namespace quorvel::host_web

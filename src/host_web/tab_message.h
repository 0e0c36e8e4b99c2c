// Messages a browser tab sends the browser host over its WebSocket, read
// from untrusted text: any web page on this machine can open a socket to the
// host, so nothing here may crash, recurse without bound or grow without
// limit, whatever arrives.
//
//   {"auth": "<token>"}                          first message: this run's token
//   {"id": n, "call": "<Operation>", "args": [...]}
//   {"id": n, "runtime": "<operation>"}
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::host_web {

struct TabMessage {
  enum class Kind { Auth, Call, Runtime };
  Kind kind = Kind::Call;
  std::string token;  // Auth: the token as sent
  std::string id;     // Call, Runtime: the integer id as it was written
  std::string name;   // Call: the operation; Runtime: the runtime operation
  std::string args;   // Call: the arguments as a JSON array text ("[]" when none)
};

// The message in `text`, or none for anything else (not JSON, nested deeper
// than any real message, no id, an id that is not an integer, no known
// member); those are ignored, except before authentication.
std::optional<TabMessage> parseTabMessage(std::string_view text);

}  // namespace quorvel::host_web

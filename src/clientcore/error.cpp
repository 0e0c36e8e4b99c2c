/*
 * Formats coded errors and packs them into an Err twice, as readable text and as payload, so that
 * asError() recovers code and message without parsing the text.
 */
#include "clientcore/error.h"

namespace quorvel::clientcore {

std::string Error::text() const {
  if (Code.empty()) return Message;
  if (Message.empty()) return Code;
  return Code + ": " + Message;
}

std::string errorText(const Error* err) {
  return err ? err->text() : std::string();
}

Err toErr(const Error& err) {
  return Err::WithPayload(err.text(), err);
}

Err makeError(std::string code, std::string message) {
  return toErr(Error{std::move(code), std::move(message)});
}

std::optional<Error> asError(const Err& err) {
  return as<Error>(err);
}

}  // namespace quorvel::clientcore

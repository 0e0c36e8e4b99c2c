// The coded error record used everywhere above the relay session: a code that
// selects the user's text, and a message (English from the driver, Japanese
// from the application core).
#pragma once

#include <optional>
#include <string>

#include "base/result.h"

namespace quorvel::clientcore {

struct Error {
  std::string Code;
  std::string Message;

  // "code: message"; the message alone without a code; the code alone
  // without a message.
  std::string text() const;

  bool operator==(const Error&) const = default;
};

// The text of a possibly missing record: "" for none.
std::string errorText(const Error* err);

// An Err whose text is the record's text and which carries the record, so
// that asError() finds it through any number of wrappings.
Err makeError(std::string code, std::string message);
Err toErr(const Error& err);

// The first coded record in the chain, if any.
std::optional<Error> asError(const Err& err);

}  // namespace quorvel::clientcore

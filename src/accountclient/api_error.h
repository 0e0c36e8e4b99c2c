// The error the account service reports for any status outside 200 to 299.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::accountclient {

struct APIError {
  int StatusCode = 0;
  std::string Code;     // the service's code, or "http_<status>"
  std::string Message;  // the service's message, or the status's reason phrase

  // "code: message"; the message alone without a code; the code alone
  // without a message.
  std::string text() const;

  bool operator==(const APIError&) const = default;
};

// The text of a possibly missing record: "" for none.
std::string apiErrorText(const APIError* err);

// An Err whose text is the record's text and which carries the record.
Err toErr(const APIError& err);

// The first APIError in the chain, if any.
std::optional<APIError> asAPIError(const Err& err);

// True when the chain holds an APIError whose code is exactly
// "csrf_required" or "csrf_mismatch".
bool isCSRFError(const Err& err);

// The standard reason phrase of an HTTP status ("Bad Gateway" for 502), or ""
// for a status without one.
std::string_view statusText(int status);

}  // namespace quorvel::accountclient

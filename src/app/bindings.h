// The page's bound operations by name: both hosts hand every call here with
// its arguments as one JSON array and send back the result record's JSON.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::app {

class App;

// The names of every bound operation, in the order the page knows them.
std::span<const std::string_view> boundOperationNames();

// Calls operation `name` of `app` with `argsJson`, a JSON array of the
// arguments in declaration order (missing trailing arguments read as null),
// and answers with the JSON of its result record. Fails only when the call
// itself cannot be made: unknown operation, arguments that do not decode.
// Failures of the operation travel inside the result record. May block on
// the network: never call it on a UI thread.
Result<std::string> callBound(App& app, std::string_view name, std::string_view argsJson);

}  // namespace quorvel::app

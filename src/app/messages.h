// The Japanese texts shown for coded failures, and the technical detail line
// that keeps the English message of a failed run.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::app {

// Shown for every code without a text of its own, an empty code included.
inline constexpr const char* DefaultErrorText =
    "サーバーでエラーが発生しています。しばらく経ってから再度お試しください。";

// The text for a code (compared exactly). "fixed_port_in_use" keeps a
// non-empty `message`, which names the slot; single-connection failures give
// the empty text (nothing to show).
std::string publicRelayErrorText(std::string_view code, std::string_view message);

// publicRelayErrorText of a coded error (also when wrapped); the default text
// for any other error.
std::string publicErrorText(const Err& err);

// The same code with the user's text as message; "operation_failed" with the
// default text for an uncoded error; none for none.
std::optional<Err> publicClientError(const std::optional<Err>& err);

// "code: message", the code alone when the message is empty, or the text of
// an uncoded error; empty for none.
std::string technicalErrorSummary(const std::optional<Err>& err);

// The account service's failures as the user's code and text: a session the
// service no longer accepts is "login_required", a handful of service codes
// keep their own, everything else is "account_request_failed". None for none.
std::optional<Err> publicAccountError(const std::optional<Err>& err);

// True when the service no longer accepts the session ("unauthorized",
// "csrf_mismatch", "csrf_required"), also when wrapped.
bool isAccountSessionError(const Err& err);

// Whether a run that ended with this error is tried again: uncoded errors
// and the codes of failures that may pass by themselves.
bool shouldAutoRecoverRunError(const std::optional<Err>& err);

// A relay token could not be renewed for a while: the run ends without
// failure lines and its recovery is silent.
bool isTransientReauthError(const std::optional<Err>& err);

}  // namespace quorvel::app

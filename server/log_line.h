// The service's log lines as written on standard error: plain text or one
// JSON object a line. Free of Asio, so the forms can be tested alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "service.h"

namespace quorvel::server::detail {

// What a log line is about, beside its text: the peer's address and the
// relay's id, when known (0: none).
struct LogFields {
  std::string peer;
  std::uint64_t relay = 0;
};

// The line `line` logged at `when`, with its line feed: text gets
// " peer=ADDRESS" unless the line names the peer already; JSON gets the
// fields of their own, and bytes that are not UTF-8 become U+FFFD.
// Values come from peers, so neither form lets them start a line of their
// own or steer a terminal: see EscapeLogText for text; JSON escapes the
// same characters as \uXXXX.
std::string FormatLogLine(StartupOptions::LogFormat form, std::chrono::system_clock::time_point when,
                          const std::string& line, const LogFields& fields);

// `text` with C0 controls, DEL, C1 controls, U+2028 and U+2029 as visible
// escapes (\n, \r, \t, \xHH, \uXXXX), bytes that are not UTF-8 as \xHH and
// a backslash as \\ (so an escape in the input cannot pass for one of ours).
std::string EscapeLogText(std::string_view text);

// Whether a client's local host is an IP address or a host name: at most
// 253 characters of dot-separated labels of 1..63 letters, digits and
// hyphens, none starting or ending with a hyphen.
bool IsHostNameOrAddress(std::string_view host);

}  // namespace quorvel::server::detail

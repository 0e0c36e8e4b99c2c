// The service's log lines as written on standard error: plain text or one
// JSON object a line. Free of Asio, so the forms can be tested alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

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
std::string FormatLogLine(StartupOptions::LogFormat form, std::chrono::system_clock::time_point when,
                          const std::string& line, const LogFields& fields);

}  // namespace quorvel::server::detail

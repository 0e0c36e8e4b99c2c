// Name lookups for the checks that the caller can always leave (internal).
//
// getaddrinfo cannot be interrupted, and a name server that never answers
// keeps it busy for as long as the system's resolver settings allow. So a
// name is looked up on a detached helper thread, and the caller waits for
// the answer only until its deadline passes or its Context is done; a late
// answer is dropped. IP literals (also "[::1]") never reach a thread.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace quorvel::netcheck {

// At most this many lookups wait for the system resolver at once in the
// whole process; another one fails at once instead of adding a thread.
inline constexpr int kMaxPendingLookups = 8;

// "[::1]" → "::1"; anything else unchanged.
std::string stripBrackets(const std::string& host);

// The addresses of `host`, in the resolver's order. Fails with the
// resolver's text, with "name lookup timed out" at `deadline`, or with
// ErrCanceled when `ctx` is done.
Result<std::vector<boost::asio::ip::address>> lookupAddresses(const Context& ctx, const std::string& host,
                                                              std::chrono::steady_clock::time_point deadline);

}  // namespace quorvel::netcheck

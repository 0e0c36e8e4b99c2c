// Name lookups that a caller can always leave (internal).
//
// getaddrinfo cannot be interrupted, and a name server that never answers
// keeps it busy for as long as the system's resolver settings allow. So the
// lookup runs on a helper thread, and the waiting coroutine leaves as soon as
// its task is cancelled or its deadline passes; a late answer is discarded.
// Nothing on the caller's path ever joins the helper.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "relayclient/connection.h"
#include "relayclient/types.h"

namespace quorvel::relayclient {

// Why the caller gives up, once it does (none before).
using StopCheck = std::function<std::optional<Err>()>;

// The addresses of `host`: an IP literal at once, a name through `lookup`
// (the system resolver when empty). Fails at once when `stopped` tells a
// reason (with it) or the awaiting task is cancelled (ErrCanceled when
// `stopped` tells none), with ErrIOTimeout once `deadline` passed, and
// otherwise with the lookup's own error.
Task<Result<std::vector<boost::asio::ip::address>>> lookupHost(
    const NameLookup& lookup, const std::string& host, const StopCheck& stopped,
    std::optional<std::chrono::steady_clock::time_point> deadline);

// The system resolver (getaddrinfo), blocking; error texts as Asio words them.
Result<std::vector<std::string>> systemLookup(const std::string& host);

}  // namespace quorvel::relayclient

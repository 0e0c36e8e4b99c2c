// Bounded name lookups on detached helper threads.
#include "netcheck/lookup.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include "base/platform_text.h"
#endif

namespace quorvel::netcheck {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Counts helper threads still in the resolver, not waiting callers: after a timeout the slot stays
// taken until resolve() returns.
std::atomic<int> pendingLookups{0};

// Shared by the waiter and its helper thread; whichever leaves last frees it.
struct Pending {
  // Guards every field below; both sides hold it to read or write them.
  std::mutex mu;
  std::condition_variable cv;
  bool answered = false;
  bool canceled = false;
  std::vector<asio::ip::address> addresses;
  std::string error;
};

std::string lookupErrorText(const error_code& ec) {
#ifdef _WIN32
  if (ec.category() == asio::error::get_system_category())
    return windowsErrorText(static_cast<unsigned long>(ec.value()));
#endif
  return ec.message();
}

}  // namespace

std::string stripBrackets(const std::string& host) {
  // The size check keeps front() and back() off an empty string; "[]" becomes "", which
  // lookupAddresses refuses.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

Result<std::vector<asio::ip::address>> lookupAddresses(const Context& ctx, const std::string& host,
                                                       std::chrono::steady_clock::time_point deadline) {
  const std::string name = stripBrackets(host);
  if (name.empty()) return fail("no host name");
  {
    error_code ec;
    auto literal = asio::ip::make_address(name, ec);
    if (!ec) return std::vector<asio::ip::address>{literal};
  }
  if (ctx.done()) return fail(ErrCanceled);

  // Adding first and checking the old value keeps two callers from sharing the last slot: with 8
  // pending, a ninth reads 8 and takes its count back.
  if (pendingLookups.fetch_add(1) >= kMaxPendingLookups) {
    pendingLookups.fetch_sub(1);
    return fail("too many name lookups are still waiting for the system resolver");
  }
  auto pending = std::make_shared<Pending>();
  try {
    // Captures by value, since the caller may have returned long before the resolver does.
    std::thread([pending, name] {
      std::vector<asio::ip::address> addresses;
      std::string error;
      {
        asio::io_context io;
        asio::ip::tcp::resolver resolver(io);
        error_code ec;
        auto results = resolver.resolve(name, "", ec);
        if (ec) {
          error = lookupErrorText(ec);
        } else {
          for (const auto& entry : results) {
            const auto a = entry.endpoint().address();
            bool seen = false;
            // Drops repeats but keeps the resolver's order: A, B, A gives A, B.
            for (const auto& b : addresses) seen = seen || a == b;
            if (!seen) addresses.push_back(a);
          }
          if (addresses.empty()) error = "the name has no address";
        }
      }
      // Freed before the answer is published, so a caller that has its answer no longer holds a
      // slot.
      pendingLookups.fetch_sub(1);
      std::lock_guard lock(pending->mu);
      pending->answered = true;
      pending->addresses = std::move(addresses);
      pending->error = std::move(error);
      pending->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    // The thread never started, so its own decrement will not run.
    pendingLookups.fetch_sub(1);
    return fail(std::string("cannot start a name lookup: ") + e.what());
  }

  // Registered before this thread locks mu, which the callback locks too.
  auto onCancel = ctx.onCancel([pending] {
    std::lock_guard lock(pending->mu);
    pending->canceled = true;
    pending->cv.notify_all();
  });
  std::unique_lock lock(pending->mu);
  // The predicate also catches an answer that came before the wait began, and spurious wakeups.
  pending->cv.wait_until(lock, deadline, [&] { return pending->answered || pending->canceled; });
  // Checked first, so an answer wins over a cancel or deadline that came at the same time.
  if (pending->answered) {
    if (!pending->error.empty()) return fail(pending->error);
    return pending->addresses;
  }
  if (pending->canceled) return fail(ErrCanceled);
  return fail("name lookup timed out");
}

}  // namespace quorvel::netcheck

// The system resolver on POSIX systems: getaddrinfo, its errors as Asio
// words them.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <cerrno>

#include "relayclient/lookup.h"

namespace quorvel::relayclient {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Translates getaddrinfo's EAI_ codes, which are not errno values, so that systemLookup can take
// its text from an Asio error.
error_code addrinfoError(int rc) {
  switch (rc) {
    case EAI_AGAIN:
      return asio::error::host_not_found_try_again;
    case EAI_BADFLAGS:
      return asio::error::invalid_argument;
    case EAI_FAIL:
      return asio::error::no_recovery;
    case EAI_FAMILY:
      return asio::error::address_family_not_supported;
    case EAI_MEMORY:
      return asio::error::no_memory;
    case EAI_NONAME:
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return asio::error::host_not_found;
    case EAI_SERVICE:
      return asio::error::service_not_found;
    case EAI_SOCKTYPE:
      return asio::error::socket_type_not_supported;
    default:
      // EAI_SYSTEM ends up here and its real cause is in errno, so nothing that can change errno
      // may run between getaddrinfo and this call.
      return error_code(errno, asio::error::get_system_category());
  }
}

}  // namespace

Result<std::vector<std::string>> systemLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may return the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return fail(addrinfoError(rc).message());
  std::vector<std::string> out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (ai->ai_family == AF_INET) raw = &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr;
    if (ai->ai_family == AF_INET6) raw = &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    if (raw == nullptr || ::inet_ntop(ai->ai_family, raw, text, sizeof text) == nullptr) continue;
    std::string address = text;
    if (ai->ai_family == AF_INET6) {
      // inet_ntop writes no scope, so a link-local address would lose its interface: fe80::1 with
      // scope 2 becomes "fe80::1%2", which lookupHost parses back.
      auto scope = reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_scope_id;
      if (scope != 0) address += "%" + std::to_string(scope);
    }
    bool seen = false;
    // The first of equal addresses is kept, so the resolver's order of preference survives: A, B,
    // A gives A, B.
    for (const auto& a : out) seen = seen || a == address;
    if (!seen) out.push_back(std::move(address));
  }
  ::freeaddrinfo(list);
  // Empty when no entry could be converted; lookupHost then reports host_not_found.
  return out;
}

}  // namespace quorvel::relayclient

// The system resolver on Windows: GetAddrInfoW (the host name crosses as
// UTF-16), its errors as Asio words them.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstring>

#include "base/platform_text.h"
#include "relayclient/lookup.h"

namespace quorvel::relayclient {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Windows' resolver reports Winsock codes, which are Asio's own error values
// on Windows; only "no data for the name" reads as the name not found, as
// it does on POSIX systems.
error_code addrinfoError(int rc) {
  if (rc == WSANO_DATA) return asio::error::host_not_found;
  return error_code(rc, asio::error::get_system_category());
}

}  // namespace

Result<std::vector<std::string>> systemLookup(const std::string& host) {
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  ADDRINFOW* list = nullptr;
  const std::wstring name = widen(host);
  const int rc = ::GetAddrInfoW(name.c_str(), nullptr, &hints, &list);
  if (rc != 0) return fail(addrinfoError(rc).message());
  std::vector<std::string> out;
  for (ADDRINFOW* ai = list; ai != nullptr; ai = ai->ai_next) {
    std::string address;
    if (ai->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
      address = asio::ip::address_v4(bytes).to_string();
    } else if (ai->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
      address = asio::ip::address_v6(bytes).to_string();
      if (in6->sin6_scope_id != 0) address += "%" + std::to_string(in6->sin6_scope_id);
    } else {
      continue;
    }
    bool seen = false;
    for (const auto& a : out) seen = seen || a == address;
    if (!seen) out.push_back(std::move(address));
  }
  ::FreeAddrInfoW(list);
  return out;
}

}  // namespace quorvel::relayclient

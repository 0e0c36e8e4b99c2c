// What the account client's HTTP transport does differently per operating
// system (internal; transport_posix.cpp, transport_windows.cpp).
#pragma once

namespace quorvel::accountclient::detail {

// Adds the system's trusted roots to what libcurl trusts on the handle (a
// CURL*), for the service and for an https proxy. CURLOPT_CAINFO, when set,
// adds to them.
void useSystemTrust(void* easy);

}  // namespace quorvel::accountclient::detail

// The account client's transport on POSIX systems: libcurl's own default
// trust store is the system's.
#include "accountclient/transport_platform.h"

namespace quorvel::accountclient::detail {

void useSystemTrust(void*) {}

}  // namespace quorvel::accountclient::detail

// The account client's transport on Windows: libcurl (over OpenSSL) copies
// the system's "ROOT" certificate store into each connection's trust store.
#include <curl/curl.h>

#include "accountclient/transport_platform.h"

namespace quorvel::accountclient::detail {

void useSystemTrust(void* easy) {
  CURL* h = static_cast<CURL*>(easy);
  curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
}

}  // namespace quorvel::accountclient::detail

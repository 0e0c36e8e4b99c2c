// The relay connection on Windows: the trust store is copied from the
// system's "ROOT" certificate store (OpenSSL does not read it by itself),
// plus the file named by SSL_CERT_FILE.
// wincrypt.h after windows.h, OpenSSL's headers after wincrypt.h (they undo
// its X509_NAME and similar macros).
// clang-format off
#include <windows.h>
#include <wincrypt.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
// clang-format on

#include <cstring>
#include <vector>

#include "base/platform_text.h"
#include "relayclient/connection_platform.h"

namespace quorvel::relayclient {

namespace {

// Whether the system trusts the root for TLS servers: no usage restriction,
// or one that names server authentication.
bool trustedForServers(PCCERT_CONTEXT cert) {
  DWORD size = 0;
  if (!CertGetEnhancedKeyUsage(cert, 0, nullptr, &size)) return false;
  std::vector<BYTE> buf(size);
  auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(buf.data());
  SetLastError(0);
  if (!CertGetEnhancedKeyUsage(cert, 0, usage, &size)) return false;
  // No identifier means good for every use (CRYPT_E_NOT_FOUND) or for none.
  if (usage->cUsageIdentifier == 0) return GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
  for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
    if (std::strcmp(usage->rgpszUsageIdentifier[i], szOID_PKIX_KP_SERVER_AUTH) == 0) return true;
  }
  return false;
}

}  // namespace

// Windows has no limit on a connection's unsent bytes that leaves the send
// buffer's own sizing alone (a small SO_SNDBUF would also bound the data in
// flight, and so the speed of every distant relay); the backlog of a
// download may wait in the system's send buffer there.
void limitUnsentBytes(boost::asio::ip::tcp::socket&, int) {}

boost::system::error_code loadTrustStore(boost::asio::ssl::context& ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
  HCERTSTORE system = CertOpenSystemStoreW(0, L"ROOT");
  if (system == nullptr) {
    return boost::system::error_code(static_cast<int>(GetLastError()), boost::system::system_category());
  }
  for (PCCERT_CONTEXT cert = nullptr; (cert = CertEnumCertificatesInStore(system, cert)) != nullptr;) {
    if (CertVerifyTimeValidity(nullptr, cert->pCertInfo) != 0 || !trustedForServers(cert)) continue;
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x509 == nullptr) continue;
    X509_STORE_add_cert(store, x509);  // a root the store already holds is no error
    X509_free(x509);
  }
  CertCloseStore(system, 0);
  // As OpenSSL's default paths do on other systems, a file that cannot be
  // read adds nothing and is no error. OpenSSL opens the UTF-8 name as such.
  if (auto file = getEnv("SSL_CERT_FILE"); file && !file->empty()) {
    boost::system::error_code ignored;
    ctx.load_verify_file(*file, ignored);
  }
  ERR_clear_error();
  return {};
}

}  // namespace quorvel::relayclient

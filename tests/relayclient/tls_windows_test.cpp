// TLS trust on Windows: the relay connection's trust store holds the
// system's "ROOT" store, and SSL_CERT_FILE adds its certificates to it.
// (The handshakes against the test authority through SSL_CERT_FILE, and the
// refusal of another authority, are the portable handshake tests.)
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <optional>

#include "base/platform_text.h"
#include "relayclient/connection_platform.h"
#include "support/test_ca.h"

namespace quorvel::relayclient {
namespace {

using testsupport::TestCA;

// SSL_CERT_FILE as given (or unset) for the life of the object.
class CertFileEnv {
 public:
  explicit CertFileEnv(std::optional<std::string> value) : old_(getEnv("SSL_CERT_FILE")) {
    (void)setEnv("SSL_CERT_FILE", value);
  }
  ~CertFileEnv() { (void)setEnv("SSL_CERT_FILE", old_); }

 private:
  std::optional<std::string> old_;
};

int trustedCertificates() {
  boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
  EXPECT_FALSE(loadTrustStore(ctx));
  return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx.native_handle())));
}

TEST(TLSWindowsTest, TheTrustStoreHoldsTheSystemRootsAndTheFileOfSSLCertFile) {
  TestCA ca;
  int system = 0;
  {
    CertFileEnv unset(std::nullopt);
    system = trustedCertificates();
  }
  EXPECT_GT(system, 0) << "no root of the system store was taken";
  {
    CertFileEnv file(ca.caFile());
    EXPECT_EQ(trustedCertificates(), system + 1);
  }
  {
    // As OpenSSL's default paths do elsewhere: a missing file adds nothing.
    CertFileEnv missing(ca.directory() + "/missing.pem");
    EXPECT_EQ(trustedCertificates(), system);
  }
}

}  // namespace
}  // namespace quorvel::relayclient

/*
 * Gives TLS tests their certificates and a client to check them with. The constructor makes a
 * self-signed root in a fresh folder, and issue() signs server certificates with the root's key,
 * which stays in memory. Both go through the same steps: fill in the fields, add the extensions,
 * sign, write PEM. tlsExchange() works apart from that state and trusts just the CA file it is
 * handed, so a test can show that one CA's certificate is refused under another.
 */
#include "test_pki.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace quorvel::server::test {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Throws instead of using a gtest assertion, so a fixture that can't be built stops the test at
// once with the failing step named.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Key newKey() {
  Key k(EVP_EC_gen("P-256"));
  check(k != nullptr, "EC key");
  return k;
}

// The context names both certificates because some values are computed from them: "hash" from the
// subject's public key, "keyid:always" from the issuer's key identifier. The key must therefore be
// set before this is called.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // -1 appends. The certificate takes its own copy, so ext is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate; the caller adds extensions and then signs. A null issuer makes
// it self-issued, with its own name in both places.
Cert makeCert(const std::string& cn, EVP_PKEY* key, X509* issuer, long serial) {
  Cert c(X509_new());
  // The field counts from zero, so 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  // Starting an hour back keeps small clock differences from making the certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
  return c;
}

void writePEM(const std::string& path, const std::vector<X509*>& certs, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "write file");
  for (X509* c : certs) PEM_write_X509(f, c);
  if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

}  // namespace

struct TestCA::State {
  Key key;
  Cert cert;
};

TestCA::TestCA() : state_(std::make_unique<State>()) {
  // mkdtemp writes the final name over the X's, so this has to be a writable array.
  char tmpl[] = "/tmp/quorvel-ca-XXXXXX";
  check(::mkdtemp(tmpl) != nullptr, "temporary folder");
  dir_ = tmpl;
  state_->key = newKey();
  state_->cert = makeCert("Quorvel Test CA", state_->key.get(), nullptr, 1);
  addExt(state_->cert.get(), state_->cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExt(state_->cert.get(), state_->cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // issue() relies on this identifier: "keyid:always" fails when the issuer has none.
  addExt(state_->cert.get(), state_->cert.get(), NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the extensions. X509_sign returns the
  // signature's length, hence the test for more than 0.
  check(X509_sign(state_->cert.get(), state_->key.get(), EVP_sha256()) > 0, "sign CA");
  writePEM(caFile(), {state_->cert.get()}, nullptr);
}

TestCA::~TestCA() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

TestCA::Issued TestCA::issue(const std::string& stem, const std::vector<std::string>& names, long serial) {
  Key key = newKey();
  Cert cert = makeCert(names.empty() ? stem : names.front(), key.get(), state_->cert.get(), serial);
  std::string san;
  for (const auto& n : names) {
    in6_addr a6{};
    in_addr a4{};
    const bool ip = ::inet_pton(AF_INET, n.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, n.c_str(), &a6) == 1;
    if (!san.empty()) san += ",";
    san += (ip ? "IP:" : "DNS:") + n;
  }
  if (!san.empty()) addExt(cert.get(), state_->cert.get(), NID_subject_alt_name, san);
  addExt(cert.get(), state_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExt(cert.get(), state_->cert.get(), NID_ext_key_usage, "serverAuth");
  addExt(cert.get(), state_->cert.get(), NID_authority_key_identifier, "keyid:always");
  check(X509_sign(cert.get(), state_->key.get(), EVP_sha256()) > 0, "sign server certificate");
  Issued out{dir_ + "/" + stem + ".pem", dir_ + "/" + stem + ".key", serial};
  writePEM(out.certFile, {cert.get(), state_->cert.get()}, nullptr);
  writePEM(out.keyFile, {}, key.get());
  return out;
}

TlsAnswer tlsExchange(std::uint16_t port, const std::string& caFile, const std::string& host,
                      const std::string& request) {
  TlsAnswer out;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return out;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Limits each wait for data, not the exchange as a whole.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return out;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, host.c_str());
  SSL_set1_host(ssl, host.c_str());
  if (SSL_connect(ssl) == 1) {
    if (X509* peer = SSL_get1_peer_certificate(ssl)) {
      // Reached only after a verified handshake; otherwise serial keeps its initial -1.
      out.serial = ASN1_INTEGER_get(X509_get0_serialNumber(peer));
      X509_free(peer);
    }
    if (!request.empty() && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
      char buf[4096];
      for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) out.text.append(buf, static_cast<std::size_t>(n));
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return out;
}

}  // namespace quorvel::server::test

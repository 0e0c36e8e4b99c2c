/*
 * Builds a throwaway two-level certificate chain with OpenSSL and leaves it as PEM files in a new
 * temp directory. The TestCA constructor makes a self-signed CA first, then a server certificate
 * that takes its issuer name, key identifier and signature from that CA, so the order of the steps
 * matters. The CA's private key exists only in memory and is gone once the constructor ends, so
 * nothing more can be signed by this CA. Failed OpenSSL steps that are checked end in an
 * exception, and the directory is removed then or in the destructor.
 */
#include "support/test_ca.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "base/platform_text.h"

namespace quorvel::testsupport {
namespace {

// Turns an OpenSSL free function into a stateless deleter type, so each owning pointer below stays
// as small as a raw one.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

// Takes the oldest entry of OpenSSL's error queue as the reason, then empties the queue so that a
// later failure is not reported with a stale cause.
[[noreturn]] void fail(const std::string& what) {
  std::string text = "test CA: " + what;
  if (unsigned long e = ERR_get_error(); e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  throw std::runtime_error(text);
}

KeyPtr newKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("generate key");
  return key;
}

// The context lets values such as "hash" and "keyid:always" be computed from the certificates: the
// first needs the public key already set on cert, the second reads the issuer's subject key
// identifier, which must have been added before. The certificate gets its own copy, so ext is
// still freed here.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext) fail("build extension " + value);
  if (X509_add_ext(cert, ext.get(), -1) != 1) fail("add extension " + value);
}

// A certificate valid from an hour ago for a day, with a random serial.
CertPtr newCert(const std::string& commonName, EVP_PKEY* key) {
  CertPtr cert(X509_new());
  if (!cert) fail("allocate certificate");
  X509_set_version(cert.get(), X509_VERSION_3);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) fail("random serial");
  serial[0] &= 0x7f;  // keep the serial positive
  std::unique_ptr<BIGNUM, Deleter<BN_free>> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()))) fail("set serial");
  // Both offsets count from now, so the window spans 25 hours; the hour in the past tolerates a
  // peer whose clock runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Quorvel Tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  if (X509_set_pubkey(cert.get(), key) != 1) fail("set public key");
  return cert;
}

// The callback must return 1 for success, as the PEM_write_bio functions do. The file is closed
// when bio goes out of scope.
void writePem(const std::string& path, const std::function<int(BIO*)>& write) {
  BioPtr bio(BIO_new_file(path.c_str(), "w"));
  if (!bio) fail("open " + path);
  if (write(bio.get()) != 1) fail("write " + path);
}

// A new directory of a random name under the temp directory, which only its
// owner may enter (where the system has such modes).
std::filesystem::path newPrivateDirectory() {
  const std::filesystem::path temp = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char raw[6];
    if (RAND_bytes(raw, sizeof raw) != 1) fail("random directory name");
    std::string name = "quorvel-test-ca-";
    // Each byte gives two hex digits, high half first: 0x3f becomes "3f", so six bytes make twelve
    // characters.
    for (unsigned char b : raw) {
      name += "0123456789abcdef"[b >> 4];
      name += "0123456789abcdef"[b & 15];
    }
    const std::filesystem::path dir = temp / name;
    std::error_code ec;
    // False without an error means the directory already exists, so another name is tried; a real
    // error ends the search at once.
    if (!std::filesystem::create_directory(dir, ec)) {
      if (ec) throw std::runtime_error("test CA: create " + pathToUtf8(dir) + ": " + ec.message());
      continue;  // taken
    }
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    if (ec) throw std::runtime_error("test CA: make " + pathToUtf8(dir) + " private: " + ec.message());
    return dir;
  }
  throw std::runtime_error("test CA: no free directory name");
}

}  // namespace

TestCA::TestCA(std::vector<std::string> dnsNames, std::vector<std::string> ipAddresses) {
  dir_ = pathToUtf8(newPrivateDirectory());
  caFile_ = dir_ + "/ca.pem";
  certFile_ = dir_ + "/server.pem";
  keyFile_ = dir_ + "/server-key.pem";

  // A constructor that throws never gets its destructor run, so the handler below has to remove
  // the directory itself.
  try {
    KeyPtr caKey = newKey();
    CertPtr ca = newCert("Quorvel Test CA", caKey.get());
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    // X509_sign returns the signature's size, not 1, hence the test for <= 0. It comes last
    // because the signature covers the names and extensions set above.
    if (X509_sign(ca.get(), caKey.get(), EVP_sha256()) <= 0) fail("sign CA certificate");

    KeyPtr serverKey = newKey();
    // The first DNS name wins, then the first IP address, then "server" when both lists are empty.
    std::string cn = !dnsNames.empty() ? dnsNames.front() : !ipAddresses.empty() ? ipAddresses.front() : "server";
    CertPtr server = newCert(cn, serverKey.get());
    X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
    addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    addExtension(server.get(), ca.get(), NID_subject_key_identifier, "hash");
    addExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    std::string san;
    for (const auto& d : dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
    for (const auto& ip : ipAddresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    if (!san.empty()) addExtension(server.get(), ca.get(), NID_subject_alt_name, san);
    if (X509_sign(server.get(), caKey.get(), EVP_sha256()) <= 0) fail("sign server certificate");

    writePem(caFile_, [&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); });
    writePem(certFile_, [&](BIO* b) { return PEM_write_bio_X509(b, server.get()); });
    // The directory is private, the key file is too.
    BioPtr bio(BIO_new_file(keyFile_.c_str(), "w"));
    if (!bio) fail("open " + keyFile_);
    std::error_code ec;
    std::filesystem::permissions(pathFromUtf8(keyFile_),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
    // No cipher or passphrase is given, so the key is stored unencrypted and a server can load it
    // without a prompt.
    if (PEM_write_bio_PrivateKey(bio.get(), serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
      fail("write " + keyFile_);
    }
  } catch (...) {
    std::error_code ec;
    // The error_code overload keeps a failed removal from replacing the exception that is
    // rethrown.
    std::filesystem::remove_all(pathFromUtf8(dir_), ec);
    throw;
  }
}

TestCA::~TestCA() {
  std::error_code ec;
  // Errors go into ec and are ignored, since an exception leaving a destructor would terminate the
  // test program.
  std::filesystem::remove_all(pathFromUtf8(dir_), ec);
}

}  // namespace quorvel::testsupport

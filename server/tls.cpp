#include "tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace quorvel::server::detail {

namespace ssl = boost::asio::ssl;

namespace {

// The reasons OpenSSL queued, oldest first, and the queue emptied.
std::string opensslReasons() {
  std::string out;
  while (unsigned long e = ::ERR_get_error()) {
    char buf[256];
    ::ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown reason" : out;
}

Status readable(const std::string& what, const std::string& path) {
  // Opening the file first gives the system's reason for a missing or forbidden file; the stream
  // closes again on return.
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(what + " " + path + ": " + std::strerror(errno));
  return {};
}

}  // namespace

Result<std::shared_ptr<ssl::context>> TlsCertificate::build(const std::string& chainFile, const std::string& keyFile) {
  if (auto s = readable("certificate", chainFile); !s) return fail(s.error());
  if (auto s = readable("key", keyFile); !s) return fail(s.error());
  ::ERR_clear_error();
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* h = ctx->native_handle();
  ::SSL_CTX_set_min_proto_version(h, TLS1_2_VERSION);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::single_dh_use);
  if (::SSL_CTX_use_certificate_chain_file(h, chainFile.c_str()) != 1) {
    return fail("certificate " + chainFile + ": not a PEM certificate chain (" + opensslReasons() + ")");
  }
  EVP_PKEY* key = nullptr;
  if (BIO* bio = ::BIO_new_file(keyFile.c_str(), "r")) {
    // No passphrase callback: a key behind a passphrase fails here rather
    // than prompting on the terminal.
    key = ::PEM_read_bio_PrivateKey(
        bio, nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
    ::BIO_free(bio);
  }
  if (key == nullptr) {
    return fail("key " + keyFile + ": not a PEM private key without a passphrase (" + opensslReasons() + ")");
  }
  const bool matches = ::SSL_CTX_use_PrivateKey(h, key) == 1 && ::SSL_CTX_check_private_key(h) == 1;
  ::EVP_PKEY_free(key);
  if (!matches) {
    ::ERR_clear_error();
    return fail("key " + keyFile + " does not match the certificate " + chainFile);
  }
  return ctx;
}

Result<std::unique_ptr<TlsCertificate>> TlsCertificate::Load(std::string chainFile, std::string keyFile) {
  auto ctx = build(chainFile, keyFile);
  if (!ctx) return fail(ctx.error());
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<TlsCertificate> cert(new TlsCertificate(std::move(chainFile), std::move(keyFile)));
  cert->ctx_ = std::move(*ctx);
  return cert;
}

std::shared_ptr<ssl::context> TlsCertificate::current() const {
  std::lock_guard lock(mu_);
  return ctx_;
}

Status TlsCertificate::Reload() {
  // The files are read before the lock is taken, so callers of current() wait only for the pointer
  // swap.
  auto ctx = build(chainFile_, keyFile_);
  if (!ctx) return fail(ctx.error());
  std::lock_guard lock(mu_);
  ctx_ = std::move(*ctx);
  return {};
}

std::string TlsCertificate::describe() const {
  // This shared pointer keeps the context, and the certificate it owns, alive if a reload swaps
  // ctx_ meanwhile.
  auto ctx = current();
  X509* cert = ::SSL_CTX_get0_certificate(ctx->native_handle());
  if (cert == nullptr) return "no certificate";
  std::string out;
  char name[512];
  if (::X509_NAME_oneline(::X509_get_subject_name(cert), name, sizeof name) != nullptr) out += name;
  if (BIO* bio = ::BIO_new(::BIO_s_mem())) {
    if (::ASN1_TIME_print(bio, ::X509_get0_notAfter(cert)) == 1) {
      char* data = nullptr;
      long n = ::BIO_get_mem_data(bio, &data);
      // The bytes belong to the BIO and have no terminating zero, so they are copied by length
      // before it is freed.
      out += ", valid until " + std::string(data, static_cast<std::size_t>(n));
    }
    ::BIO_free(bio);
  }
  return out;
}

std::optional<std::string> HandshakeFailureLog::failed(const std::string& source, const std::string& peer,
                                                       const std::string& reason, Clock::time_point now) {
  std::lock_guard lock(mu_);
  while (!lines_.empty() && now - lines_.front() >= kWindow) lines_.pop_front();
  std::erase_if(lastBySource_, [&](const auto& entry) { return now - entry.second >= kWindow; });
  if (lines_.size() >= kLinesPerWindow || lastBySource_.contains(source)) {
    ++leftOut_;
    return std::nullopt;
  }
  lines_.push_back(now);
  lastBySource_[source] = now;
  std::string line = "tls handshake from " + peer + " failed: " + reason;
  if (leftOut_ > 0) {
    line += " (and " + std::to_string(leftOut_) + " more since the last such line)";
    leftOut_ = 0;
  }
  return line;
}

}  // namespace quorvel::server::detail

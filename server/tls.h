// The service's TLS certificate: a chain and its key read from PEM files,
// swapped for a fresh copy on reload. Internal to the server library
// (included by service_core.h only: it brings in Asio's SSL headers).
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"

namespace quorvel::server::detail {

class TlsCertificate {
 public:
  // Reads the chain and the key; fails, naming the file and the reason,
  // when one is unreadable, not PEM, or the key does not match the
  // certificate.
  static Result<std::unique_ptr<TlsCertificate>> Load(std::string chainFile, std::string keyFile);

  // The context for a new connection. Connections keep the context they
  // started with, so a reload never touches an open connection.
  std::shared_ptr<boost::asio::ssl::context> current() const;

  // Reads the files again; on success new connections get the new
  // certificate, on failure the old one stays in use and the error is
  // returned.
  Status Reload();

  // The subject and expiry of the certificate in use, for the log.
  std::string describe() const;

 private:
  TlsCertificate(std::string chainFile, std::string keyFile) : chainFile_(std::move(chainFile)), keyFile_(std::move(keyFile)) {}
  static Result<std::shared_ptr<boost::asio::ssl::context>> build(const std::string& chainFile, const std::string& keyFile);

  const std::string chainFile_, keyFile_;
  mutable std::mutex mu_;
  std::shared_ptr<boost::asio::ssl::context> ctx_;
};

}  // namespace quorvel::server::detail

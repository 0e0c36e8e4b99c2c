// The service's TLS certificate: a chain and its key read from PEM files,
// swapped for a fresh copy on reload. Internal to the server library
// (included by service_core.h only: it brings in Asio's SSL headers).
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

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
  TlsCertificate(std::string chainFile, std::string keyFile)
      : chainFile_(std::move(chainFile)), keyFile_(std::move(keyFile)) {}
  static Result<std::shared_ptr<boost::asio::ssl::context>> build(const std::string& chainFile,
                                                                  const std::string& keyFile);

  const std::string chainFile_, keyFile_;
  mutable std::mutex mu_;
  std::shared_ptr<boost::asio::ssl::context> ctx_;
};

// Which failed TLS handshakes get a log line: at most one per source (an
// AddressGroup) a window and at most kLinesPerWindow a window overall, so
// that a scanner or a misconfigured client cannot flood the log. The
// failures left out are counted and the next line says how many.
// Synchronised: handshakes fail on every network thread.
class HandshakeFailureLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kWindow = std::chrono::seconds(10);
  static constexpr std::size_t kLinesPerWindow = 10;

  // The line for a handshake from `peer` (of `source`) that failed for
  // `reason` at `now`, or none when it is left out.
  std::optional<std::string> failed(const std::string& source, const std::string& peer, const std::string& reason,
                                    Clock::time_point now);

 private:
  std::mutex mu_;
  // When the lines of the last window were written, oldest first, and by
  // source; both hold at most kLinesPerWindow entries.
  std::deque<Clock::time_point> lines_;
  std::unordered_map<std::string, Clock::time_point> lastBySource_;
  std::uint64_t leftOut_ = 0;
};

}  // namespace quorvel::server::detail

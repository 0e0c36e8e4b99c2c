// Debian's haproxy as an independent reader of PROXY protocol headers: a TCP
// frontend on the loopback interface that accepts a header before the
// stream's bytes (accept-proxy) and forwards the stream to a backend, and
// logs one line per connection with the endpoints it took from the header.
//
// haproxy runs in the foreground as a child process, unprivileged (no pid
// file, no chroot, no user switch), with its configuration and output in a
// temporary folder removed with the object. Linux only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::testsupport {

class HAProxy {
 public:
  static constexpr const char* Path = "/usr/sbin/haproxy";
  // Whether the program is installed (scripts/setup installs it).
  static bool Available();

  // Starts haproxy forwarding to 127.0.0.1:backendPort and returns once its
  // frontend accepts connections. Throws std::runtime_error (with haproxy's
  // own output) when it cannot start.
  explicit HAProxy(std::uint16_t backendPort);
  ~HAProxy();
  HAProxy(const HAProxy&) = delete;
  HAProxy& operator=(const HAProxy&) = delete;

  // The frontend's port on 127.0.0.1.
  std::uint16_t port() const { return port_; }

  // Waits, up to `bound`, for a logged line equal to `line` and says whether
  // it came. A line is "SOURCE:PORT DESTINATION:PORT" as haproxy took them
  // (from the header, or the connection's own when the header had none),
  // addresses in haproxy's text (IPv6 without brackets). haproxy writes it
  // when the connection ends.
  bool waitForLine(const std::string& line, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  // Every line logged so far, with haproxy's own messages (for failures).
  std::vector<std::string> lines() const;
  std::string errors() const;

 private:
  bool start(std::uint16_t backendPort);
  void stop();

  std::string dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace quorvel::testsupport

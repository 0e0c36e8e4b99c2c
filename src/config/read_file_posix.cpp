/*
 * Reads a whole file into memory through plain descriptor calls, in chunks of up to 8192 bytes
 * until read returns 0, and closes the descriptor on both exits after a successful open.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/read_file.h"

namespace quorvel::config::detail {

Result<std::string> readConfigFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open " + path + ": " + std::strerror(errno));
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      int code = errno;
      ::close(fd);
      return fail("read " + path + ": " + std::strerror(code));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace quorvel::config::detail

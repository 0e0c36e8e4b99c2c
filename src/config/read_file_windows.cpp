// The path is UTF-8 and opened as UTF-16, so a folder name in any script
// works. Backup semantics let a folder open too, so that naming one fails
// at reading, as on Linux.
#include <windows.h>

#include "base/platform_text.h"
#include "config/read_file.h"

namespace quorvel::config::detail {

Result<std::string> readConfigFile(const std::string& path) {
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail("open " + path + ": " + windowsErrorText(GetLastError()));
  std::string data;
  char buf[8192];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      const DWORD code = GetLastError();
      CloseHandle(h);
      return fail("read " + path + ": " + windowsErrorText(code));
    }
    if (n == 0) break;
    data.append(buf, n);
  }
  CloseHandle(h);
  return data;
}

}  // namespace quorvel::config::detail

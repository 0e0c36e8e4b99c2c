/*
 * Detects wine by looking for its own export in ntdll, once, and keeps the answer.
 */
#include "host_web/wine_windows.h"

#include <windows.h>

namespace quorvel::host_web {

bool runningUnderWine() {
  static const bool wine = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

}  // namespace quorvel::host_web

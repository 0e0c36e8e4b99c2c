#include "base/report_exception.h"

#include <cstdio>
#include <string>

namespace quorvel::base {

void reportException(std::exception_ptr e, std::string_view who) {
  if (!e) return;
  const std::string prefix(who);
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::fprintf(stderr, "%s: %s\n", prefix.c_str(), x.what());
  } catch (...) {
    std::fprintf(stderr, "%s: unknown exception\n", prefix.c_str());
  }
}

}  // namespace quorvel::base

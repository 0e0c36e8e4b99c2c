/*
 * Trims and lower-cases text using fixed ASCII character sets, whatever the locale.
 */
#include "base/strings.h"

namespace quorvel {

std::string trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  // Empty or all-blank input ends here, before the length arithmetic below.
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace quorvel

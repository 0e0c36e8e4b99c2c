/*
 * Scans the raw text once, tracking string state and bracket depth, and stops at the first opening
 * bracket beyond the limit.
 */
#include "base/json_depth.h"

namespace quorvel {

bool jsonDepthWithin(std::string_view text, std::size_t maxDepth) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped character, a quote included, ends nothing
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > maxDepth) return false;
        break;
      case ']':
      case '}':
        // A stray closer at depth 0 is ignored, which keeps the unsigned counter from wrapping
        // around.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace quorvel

// What reading standard input from another program gives, line by line:
// the same on every system, whatever feeds the input (a pipe's descriptor on
// Linux, a pipe handle on Windows).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvel::testing {

struct StdinCase {
  std::string input;
  // Each read in turn; none once the input is used up or a line is too long.
  std::vector<std::optional<std::string>> lines;
};

inline std::vector<StdinCase> stdinCases() {
  return {
      {"pässwort\r\nnext\n", {"pässwort", "next", std::nullopt}},
      {"no line break", {"no line break", std::nullopt}},
      {"", {std::nullopt}},
      {std::string(5000, 'a') + "\n", {std::nullopt}},  // longer than the limit
  };
}

}  // namespace quorvel::testing

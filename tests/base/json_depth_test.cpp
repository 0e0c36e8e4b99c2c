#include "base/json_depth.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel {
namespace {

std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(JSONDepth, CountsBracketsOutsideStringsOnly) {
  struct Case {
    std::string text;
    std::size_t max;
    bool within;
  } cases[] = {
      {"", 1, true},
      {"42", 0, true},
      {"{}", 1, true},
      {"{}", 0, false},
      {R"({"a":[1,{"b":2}]})", 3, true},
      {R"({"a":[1,{"b":2}]})", 2, false},
      {R"({"a":"[[[[[[[["})", 1, true},          // brackets inside a string
      {R"({"a":"\"[[[[["})", 1, true},           // an escaped quote does not end the string
      {R"({"a":"\\"}[[)", 1, false},             // an escaped backslash does
      {"]]]]]][", 1, true},                      // stray closers never go below zero
      {nested(64), MaxJSONDepth, true},
      {nested(65), MaxJSONDepth, false},
      {nested(200000), MaxJSONDepth, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonDepthWithin(c.text, c.max), c.within) << c.text.substr(0, 40) << " max " << c.max;
  }
}

}  // namespace
}  // namespace quorvel

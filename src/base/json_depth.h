// A guard for JSON that comes from outside the process. The JSON library
// parses iteratively, but copying, comparing and writing a parsed value
// recurse once per level, so a message nested a few hundred thousand levels
// deep would overflow the stack. Every reader of outside JSON checks the
// text with jsonDepthWithin before it parses it.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorvel {

// Deepest nesting of arrays and objects any of our own records needs, with
// room to spare.
inline constexpr std::size_t MaxJSONDepth = 64;

// True when no array or object in `text` lies deeper than `maxDepth` levels
// (a top-level object is level 1). Counts brackets outside strings without
// parsing, so malformed text is judged only by its brackets; the parser
// refuses it afterwards.
bool jsonDepthWithin(std::string_view text, std::size_t maxDepth = MaxJSONDepth);

}  // namespace quorvel

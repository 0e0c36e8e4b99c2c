// Small text helpers shared by the modules.
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// Without leading and trailing white space (space, tab, CR, LF, FF, VT).
std::string trimSpace(std::string_view s);

// ASCII lower case.
std::string toLowerASCII(std::string_view s);

}  // namespace quorvel

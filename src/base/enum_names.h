// A closed set's one table of names: each value with the text it has at the
// wire, in logs or in messages. Code works with the enum; the text appears
// only where it is read or written.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace quorvel {

template <typename Enum, std::size_t N>
struct EnumNames {
  std::array<std::pair<Enum, std::string_view>, N> entries;

  // The value's name; empty for a value outside the table.
  constexpr std::string_view name(Enum value) const {
    for (const auto& [v, n] : entries) {
      if (v == value) return n;
    }
    return {};
  }
  // The value with exactly this name; nullopt for any other text.
  constexpr std::optional<Enum> parse(std::string_view text) const {
    for (const auto& [v, n] : entries) {
      if (n == text) return v;
    }
    return std::nullopt;
  }
};

}  // namespace quorvel

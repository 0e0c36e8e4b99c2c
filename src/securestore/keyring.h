// The per-user protection key in the Secret Service (libsecret, default
// collection). Internal to securestore.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "base/result.h"

namespace quorvel::securestore::detail {

inline constexpr const char* KeySchemaName = "com.quorvelsoft.PortRelay.Key";
// The key item's attribute: name and value.
inline constexpr const char* KeyAttribute = "purpose";
inline constexpr const char* KeyAttributeValue = "protected-storage";

// How long reaching the Secret Service may take, and how long one item call
// may take once it answered (room for an unlock prompt of the keyring).
inline constexpr std::chrono::milliseconds ConnectTimeout = std::chrono::seconds(5);
inline constexpr std::chrono::milliseconds ItemTimeout = std::chrono::seconds(30);

// 256 bits; wiped when dropped.
class Key {
 public:
  static constexpr std::size_t Size = 32;
  Key() = default;
  Key(const Key&) = default;
  Key& operator=(const Key&) = default;
  ~Key();
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }

 private:
  std::array<std::uint8_t, Size> bytes_{};
};

// In the chain of every failure that comes from no Secret Service answering
// at all (no session bus, nobody owning the service's name, no answer within
// ConnectTimeout), as opposed to one that answered and then failed.
extern const Err ErrNoSecretService;

// The stored key, or none when the Secret Service holds none.
Result<std::optional<Key>> lookupKey();
// The stored key; a new random one is stored first when there is none.
Result<Key> lookupOrCreateKey();

}  // namespace quorvel::securestore::detail

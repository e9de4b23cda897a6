// Byte strings shared by every unit.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wyt_common {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Both views borrow the memory of their argument, which must outlive them; nothing is checked
// about the encoding.
inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
// Copies the bytes, so the result does not depend on `s` afterwards.
inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace wyt_common

// Posting of key releases by raw platform key code, for keys that arrive as a
// platform code rather than as a `Key`. The poster has its own lock and posts
// only once an event-tap location has been configured; it starts without one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "libs/macplat/src/cg_event.h"

namespace tastvik {

enum class RawKeyKind : uint8_t {
  ScanCode,           // a hardware scan code; no platform event can be made from it here
  MacVirtualKeycode,  // a macOS virtual key code
};

struct RawKey {
  RawKeyKind kind;
  uint32_t code;
  bool operator==(const RawKey&) const = default;
};

struct RawKeyHash {
  size_t operator()(const RawKey& k) const {
    return std::hash<uint64_t>()((uint64_t{static_cast<uint8_t>(k.kind)} << 32) | k.code);
  }
};

// Where the poster posts; nothing (the start) stops it from posting.
void set_raw_key_event_tap_location(std::optional<CGEventTapLocation> location);

// Posts a key-up for `key` with the poster's own event source at the
// configured location. Without a location, or when no event can be made for
// the key, nothing happens and nothing is reported.
void simulate_raw_key_release(const RawKey& key);

}  // namespace tastvik

/*
 * Turns a raw macOS key code into a posted key-up event; a single mutex guards both the tap
 * location and the event source while they are used.
 */
#include "libs/tastvik/src/raw_key.h"

#include <mutex>

#include "libs/wyt_common/src/base/no_destructor.h"

namespace tastvik {
namespace {

struct RawKeyPoster {
  std::mutex mutex;
  std::optional<CGEventTapLocation> location;
  CGEventSourceRef source = nullptr;  // created on the first post, kept
};

RawKeyPoster& poster() {
  static wyt_common::NoDestructor<RawKeyPoster> p;
  return *p;
}

}  // namespace

void set_raw_key_event_tap_location(std::optional<CGEventTapLocation> location) {
  auto& p = poster();
  std::lock_guard lock(p.mutex);
  p.location = location;
}

void simulate_raw_key_release(const RawKey& key) {
  auto& p = poster();
  std::lock_guard lock(p.mutex);
  if (!p.location) return;
  // CGKeyCode holds 16 bits, so without the range test the cast below would cut 0x10024 to 0x24
  // and release a different key.
  if (key.kind != RawKeyKind::MacVirtualKeycode || key.code > 0xFFFF) return;
  if (p.source == nullptr) p.source = CGEventSourceCreate(kCGEventSourceStateHIDSystemState);
  if (p.source == nullptr) return;
  CGEventRef event = CGEventCreateKeyboardEvent(p.source, static_cast<CGKeyCode>(key.code), false);
  if (event == nullptr) return;
  CGEventPost(*p.location, event);
  CFRelease(event);
}

}  // namespace tastvik

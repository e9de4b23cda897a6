// Test-only control of the event-tap model: hardware input fed to the taps,
// the platform disabling a tap, and what the taps look like. Product code never
// includes this header.
#pragma once

#include <cstddef>
#include <optional>

#include "libs/macplat/src/event_tap.h"

namespace macplat::model {

struct TapInfo {
  CGEventTapLocation location;
  CGEventTapPlacement place;
  CGEventTapOptions options;
  CGEventMask mask;
  void* user_info;
  bool enabled;
  bool source_on_main_run_loop;  // some source of this tap is on the main run loop
  bool created_on_main_thread;
};

// Forgets the taps' fault and counters (taps themselves live while referenced).
void reset_taps();
// Makes every later CGEventTapCreate fail (true) or succeed again (false).
void fail_tap_create(bool fail);

size_t live_taps();
// The most recently created tap that is still alive.
std::optional<TapInfo> last_tap();
// Tap creations, enables and source removals done off the main thread.
int tap_calls_off_main_thread();

enum class Delivery { Delivered, Swallowed };
// Hardware input of `type` as the HID system would send it: every live HID tap
// that is enabled, has its source on the main run loop and selects the type
// sees it, in order of creation; a tap that drops it ends the delivery.
// Call on the main thread.
Delivery deliver_hid_event(CGEventType type, CGEventRef event);
// The platform disables every live tap for `reason` (kCGEventTapDisabledByTimeout
// or kCGEventTapDisabledByUserInput) and tells its callback, with `event`.
// Gives what the last callback returned.
CGEventRef disable_taps(CGEventType reason, CGEventRef event);

}  // namespace macplat::model

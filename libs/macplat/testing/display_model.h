// Test-only control of the display model: which displays are online, their
// UUIDs, gamma tables and faults, and the reconfiguration events the platform
// would send. Product code never includes this header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libs/macplat/src/displays.h"

namespace macplat::model {

struct DisplaySpec {
  CGDirectDisplayID id = 0;
  std::string uuid;         // empty: the display has no UUID
  uint32_t capacity = 256;  // what CGDisplayGammaTableCapacity reports
  uint32_t samples = 256;   // length of each profile table
  // The ColorSync profile's tables; a ramp from 0 to 1 when empty.
  std::vector<float> red, green, blue;
};

struct GammaTables {
  std::vector<float> red, green, blue;
  bool operator==(const GammaTables&) const = default;
};

// Forgets every display, callback, fault and counter of the display model.
void reset_displays();

// Reconfiguration callbacks run as the platform runs them: from the main run
// loop, which here is the main queue. A change announced by the functions
// below reaches the callbacks registered at that time only when the main queue
// is pumped, never at once on the announcing thread.

// Puts a display online with its profile tables current. With `notify`, the
// begin flag, then the add flag are announced to the callbacks.
void add_display(const DisplaySpec& spec, bool notify = false);
// Takes a display offline; with `notify`, announces the begin and remove flags.
void remove_display(CGDirectDisplayID id, bool notify = true);
// Announces the begin and set-mode flags; with `resets_gamma` the display
// first gets its profile tables back, as a mode change may do.
void change_mode(CGDirectDisplayID id, bool resets_gamma = true);
// Announces a change with `flags` to the callbacks, as the platform would.
void deliver_reconfiguration(CGDirectDisplayID id, CGDisplayChangeSummaryFlags flags);
// The platform puts the profile back on its own, with no callback.
void system_restores_gamma(CGDirectDisplayID id);
// Sets one current sample of each channel (for restore thresholds).
void set_current_sample(CGDirectDisplayID id, uint32_t index, float value);

// Faults. A `count` of nullopt means every later call.
void fail_online_list(CGError error);
void fail_get(CGDirectDisplayID id, CGError error);
void fail_set(CGDirectDisplayID id, CGError error, std::optional<int> count = std::nullopt);
void set_capacity(CGDirectDisplayID id, uint32_t capacity);
// CGGetDisplayTransferByTable reports this sample count whatever it copied.
void report_samples(CGDirectDisplayID id, uint32_t samples);

// Observation.
GammaTables current_tables(CGDirectDisplayID id);
GammaTables profile_tables(CGDirectDisplayID id);
bool is_black(CGDirectDisplayID id);  // every current sample is 0
int set_calls(CGDirectDisplayID id);  // CGSetDisplayTransferByTable calls for it
int colorsync_restores();
int callbacks_registered();
// Every display and callback call made so far, in order, by name.
std::vector<std::string> display_call_log();
int display_call_count();

}  // namespace macplat::model

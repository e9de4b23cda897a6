// Test-only control of the CoreFoundation model: object counts, the virtual
// clock and the main run loop. Product code never includes this header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libs/macplat/src/core_foundation.h"

namespace macplat::model {

// CF objects currently alive (constant strings excluded); a leak shows here.
long live_cf_objects();

// The virtual clock behind absolute time, in milliseconds since the model's
// epoch. It only moves when a test moves it.
uint64_t now_ms();
void advance_clock_ms(uint64_t ms);

// Whether `source` is on the main run loop in the common modes.
bool source_on_main_run_loop(const __CFRunLoopSource* source);
bool port_on_main_run_loop(CFMachPortRef port);
size_t main_run_loop_source_count();

}  // namespace macplat::model

// The Darwin clock read by its own name: clock_gettime_nsec_np. On Linux
// CLOCK_UPTIME_RAW is the model's virtual clock (it starts at a fixed uptime
// and moves only when a test moves it); every other clock id is the system's.
#pragma once

#include <time.h>

#include <cstdint>

// Not a clock id Linux uses; the value only ever reaches clock_gettime_nsec_np.
inline constexpr clockid_t CLOCK_UPTIME_RAW = 0x5570;

// Nanoseconds of `clock_id`, 0 when the clock cannot be read.
uint64_t clock_gettime_nsec_np(clockid_t clock_id);

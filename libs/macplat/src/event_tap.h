// The CoreGraphics event-tap calls, by the platform's own names. A tap is a
// mach port; it sees events only while it is enabled and its run-loop source is
// on the main run loop. On Linux the model delivers the hardware events a test
// feeds it to the taps in their order of creation.
#pragma once

#include <cstdint>

#include "libs/macplat/src/core_foundation.h"

struct __CGEvent;
using CGEventRef = __CGEvent*;
using CGEventType = uint32_t;
using CGEventMask = uint64_t;
using CGEventTapLocation = uint32_t;
using CGEventTapPlacement = uint32_t;
using CGEventTapOptions = uint32_t;
struct __CGEventTapProxy;
using CGEventTapProxy = __CGEventTapProxy*;

inline constexpr CGEventTapLocation kCGHIDEventTap = 0;
inline constexpr CGEventTapPlacement kCGHeadInsertEventTap = 0;
inline constexpr CGEventTapOptions kCGEventTapOptionDefault = 0;
inline constexpr CGEventType kCGEventTapDisabledByTimeout = 0xFFFFFFFEu;
inline constexpr CGEventType kCGEventTapDisabledByUserInput = 0xFFFFFFFFu;

// Returns the event to let it pass (possibly changed) or null to drop it.
using CGEventTapCallBack = CGEventRef (*)(CGEventTapProxy proxy, CGEventType type, CGEventRef event,
                                          void* user_info);

// An owned, enabled tap; null when the tap cannot be created (for instance
// when the process may not watch input).
CFMachPortRef CGEventTapCreate(CGEventTapLocation tap, CGEventTapPlacement place,
                               CGEventTapOptions options, CGEventMask events_of_interest,
                               CGEventTapCallBack callback, void* user_info);
void CGEventTapEnable(CFMachPortRef tap, bool enable);
bool CGEventTapIsEnabled(CFMachPortRef tap);

// The CoreGraphics event calls the key injection uses, by the platform's own
// names: event sources, keyboard events, their flags and integer fields, and
// posting. Events and sources are CF objects (CFRetain/CFRelease). On Linux an
// in-process model records every posted event; an event posted at the HID tap
// location also passes the live event taps, as on the platform.
#pragma once

#include <cstdint>

#include "libs/macplat/src/core_foundation.h"
#include "libs/macplat/src/event_tap.h"

struct __CGEventSource;
using CGEventSourceRef = __CGEventSource*;
using CGEventSourceStateID = int32_t;
using CGKeyCode = uint16_t;
using CGEventFlags = uint64_t;
using CGEventField = uint32_t;

inline constexpr CGEventSourceStateID kCGEventSourceStatePrivate = -1;
inline constexpr CGEventSourceStateID kCGEventSourceStateCombinedSessionState = 0;
inline constexpr CGEventSourceStateID kCGEventSourceStateHIDSystemState = 1;

inline constexpr CGEventType kCGEventKeyDown = 10;
inline constexpr CGEventType kCGEventKeyUp = 11;

inline constexpr CGEventField kCGKeyboardEventKeycode = 9;
inline constexpr CGEventField kCGEventSourceUserData = 42;
inline constexpr CGEventField kCGEventSourceStateID = 45;

// An owned source, or null when the platform refuses one.
CGEventSourceRef CGEventSourceCreate(CGEventSourceStateID state_id);
// An owned key-down or key-up event for `virtual_key`, or null. `source` may be null.
CGEventRef CGEventCreateKeyboardEvent(CGEventSourceRef source, CGKeyCode virtual_key,
                                      bool key_down);
CGEventType CGEventGetType(CGEventRef event);
CGEventFlags CGEventGetFlags(CGEventRef event);
void CGEventSetFlags(CGEventRef event, CGEventFlags flags);
int64_t CGEventGetIntegerValueField(CGEventRef event, CGEventField field);
void CGEventSetIntegerValueField(CGEventRef event, CGEventField field, int64_t value);
// Posts the event at `tap`; the caller keeps its reference.
void CGEventPost(CGEventTapLocation tap, CGEventRef event);

// The CoreGraphics display calls the desktop features use, by the platform's own
// names: the online display list, display UUIDs, gamma transfer tables and their
// capacity, the ColorSync restore and display reconfiguration callbacks. On Linux
// they are served by an in-process model of the displays.
#pragma once

#include <cstdint>

#include "libs/macplat/src/core_foundation.h"

using CGDirectDisplayID = uint32_t;
using CGError = int32_t;
using CGGammaValue = float;
using CGTableCount = uint32_t;
using CGDisplayCount = uint32_t;
using CGDisplayChangeSummaryFlags = uint32_t;

inline constexpr CGError kCGErrorSuccess = 0;
inline constexpr CGError kCGErrorFailure = 1000;
inline constexpr CGError kCGErrorIllegalArgument = 1001;
inline constexpr CGError kCGErrorRangeCheck = 1007;

inline constexpr CGDisplayChangeSummaryFlags kCGDisplayBeginConfigurationFlag = 1u << 0;
inline constexpr CGDisplayChangeSummaryFlags kCGDisplayMovedFlag = 1u << 1;
inline constexpr CGDisplayChangeSummaryFlags kCGDisplaySetMainFlag = 1u << 2;
inline constexpr CGDisplayChangeSummaryFlags kCGDisplaySetModeFlag = 1u << 3;
inline constexpr CGDisplayChangeSummaryFlags kCGDisplayAddFlag = 1u << 4;
inline constexpr CGDisplayChangeSummaryFlags kCGDisplayRemoveFlag = 1u << 5;

// With `max_displays` 0 only the count is given.
CGError CGGetOnlineDisplayList(uint32_t max_displays, CGDirectDisplayID* online_displays,
                               CGDisplayCount* display_count);
// An owned UUID, or null when the display has none.
CFUUIDRef CGDisplayCreateUUIDFromDisplayID(CGDirectDisplayID display);
// Samples per channel the display's transfer tables can hold; 0 when none.
uint32_t CGDisplayGammaTableCapacity(CGDirectDisplayID display);
CGError CGGetDisplayTransferByTable(CGDirectDisplayID display, uint32_t capacity, CGGammaValue* red,
                                    CGGammaValue* green, CGGammaValue* blue,
                                    uint32_t* sample_count);
CGError CGSetDisplayTransferByTable(CGDirectDisplayID display, uint32_t table_size,
                                    const CGGammaValue* red_table, const CGGammaValue* green_table,
                                    const CGGammaValue* blue_table);
// Gives every online display the tables of its ColorSync profile again.
void CGDisplayRestoreColorSyncSettings(void);

using CGDisplayReconfigurationCallBack = void (*)(CGDirectDisplayID display,
                                                  CGDisplayChangeSummaryFlags flags,
                                                  void* user_info);
CGError CGDisplayRegisterReconfigurationCallback(CGDisplayReconfigurationCallBack callback,
                                                 void* user_info);
CGError CGDisplayRemoveReconfigurationCallback(CGDisplayReconfigurationCallBack callback,
                                               void* user_info);

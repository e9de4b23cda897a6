// The CoreFoundation calls the desktop features use, by the platform's own names:
// reference counting, UUID and string texts, mach-port run-loop sources on the
// main run loop, and absolute time. On Linux they are served by an in-process
// model; its objects are counted so that tests can see leaks.
#pragma once

#include <cstdint>

using CFTypeRef = const void*;
using CFIndex = long;
using Boolean = unsigned char;
using CFStringEncoding = uint32_t;
using CFAbsoluteTime = double;  // seconds since 2001-01-01 00:00:00 UTC

struct __CFAllocator;
using CFAllocatorRef = const __CFAllocator*;
struct __CFString;
using CFStringRef = const __CFString*;
struct __CFUUID;
using CFUUIDRef = const __CFUUID*;
struct __CFRunLoop;
using CFRunLoopRef = __CFRunLoop*;
struct __CFRunLoopSource;
using CFRunLoopSourceRef = __CFRunLoopSource*;
struct __CFMachPort;
using CFMachPortRef = __CFMachPort*;
using CFRunLoopMode = CFStringRef;

inline constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;
extern const CFAllocatorRef kCFAllocatorDefault;
extern const CFRunLoopMode kCFRunLoopCommonModes;

CFTypeRef CFRetain(CFTypeRef cf);
void CFRelease(CFTypeRef cf);

// A constant string that lives for the whole process (what CFSTR gives).
CFStringRef __CFStringMakeConstantString(const char* c_str);
#define CFSTR(s) __CFStringMakeConstantString("" s "")

CFStringRef CFUUIDCreateString(CFAllocatorRef alloc, CFUUIDRef uuid);
// Copies the text with a terminating zero into `buffer`; false when it does not
// fit or cannot be given in `encoding`.
Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex buffer_size,
                           CFStringEncoding encoding);

CFAbsoluteTime CFAbsoluteTimeGetCurrent(void);

CFRunLoopRef CFRunLoopGetMain(void);
CFRunLoopSourceRef CFMachPortCreateRunLoopSource(CFAllocatorRef allocator, CFMachPortRef port,
                                                 CFIndex order);
void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode);
void CFRunLoopRemoveSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode);

// Non-zero on the process's main thread.
int pthread_main_np(void);

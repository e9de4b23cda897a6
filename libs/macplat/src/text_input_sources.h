// The keyboard-layout calls the key injection uses, by the platform's own
// names: the current text input sources and their properties, CF data, the
// Unicode key-layout translation and the keyboard type. On Linux an in-process
// model serves layouts that tests install.
#pragma once

#include <cstdint>

#include "libs/macplat/src/core_foundation.h"

struct __CFData;
using CFDataRef = const __CFData*;

// Null when the data holds no bytes.
const uint8_t* CFDataGetBytePtr(CFDataRef data);
CFIndex CFDataGetLength(CFDataRef data);

struct __TISInputSource;
using TISInputSourceRef = __TISInputSource*;

extern const CFStringRef kTISPropertyUnicodeKeyLayoutData;  // a CFDataRef
extern const CFStringRef kTISPropertyInputSourceID;         // a CFStringRef

// Owned sources, or null when there is none.
TISInputSourceRef TISCopyCurrentKeyboardInputSource(void);
TISInputSourceRef TISCopyCurrentKeyboardLayoutInputSource(void);
TISInputSourceRef TISCopyCurrentASCIICapableKeyboardLayoutInputSource(void);
// A borrowed property value, or null when the source lacks the property.
void* TISGetInputSourceProperty(TISInputSourceRef source, CFStringRef property_key);

using OSStatus = int32_t;
using UniChar = uint16_t;
using UniCharCount = unsigned long;
using OptionBits = uint32_t;

// The bytes of kTISPropertyUnicodeKeyLayoutData.
struct UCKeyboardLayout;

inline constexpr uint16_t kUCKeyActionDown = 0;
inline constexpr uint16_t kUCKeyActionUp = 1;
inline constexpr uint16_t kUCKeyActionAutoKey = 2;
inline constexpr uint16_t kUCKeyActionDisplay = 3;
inline constexpr OptionBits kUCKeyTranslateNoDeadKeysMask = 1;
inline constexpr OSStatus kUCOutputBufferTooSmall = -25340;
inline constexpr OSStatus paramErr = -50;

// Translates one key stroke into text. A dead key (unless the no-dead-keys bit
// is set) gives no text and leaves its state in `*dead_key_state`; the next
// translation composes with it and clears it.
OSStatus UCKeyTranslate(const UCKeyboardLayout* key_layout, uint16_t virtual_key_code,
                        uint16_t key_action, uint32_t modifier_key_state, uint32_t keyboard_type,
                        OptionBits key_translate_options, uint32_t* dead_key_state,
                        UniCharCount max_string_length, UniCharCount* actual_string_length,
                        UniChar unicode_string[]);

// The keyboard type of the last keyboard used.
uint8_t LMGetKbdType(void);

// Key injection on macOS: maps every `Key` to a virtual key code (a character
// through the keyboard layout currently selected), and marks and posts keyboard
// events. One injector, INPUT_INJECTOR, serves the process; its lock is held
// for one lookup and one post. Layout lookups call the text-input-source
// functions, which belong on the main thread: callers run there.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "libs/macplat/src/cg_event.h"
#include "libs/macplat/src/text_input_sources.h"
#include "libs/tastvik/src/key.h"

namespace tastvik::macos::macos_impl {

// "No virtual key code".
inline constexpr uint16_t kNoKeycode = 0xFFFF;

// The virtual key codes of the unshifted characters 39 to 122 of a US ANSI
// keyboard, indexed by character minus 39; kNoKeycode where there is none.
extern const std::array<uint16_t, 84> us_ansi_fallback_keycodes;

// One layout's character map: a character to the key code that types it
// without modifiers.
using KeyboardMap = std::unordered_map<char32_t, uint16_t>;

class Tastvik {
 public:
  // Builds an injector: the platform's double-click interval (500 ms when it
  // gives none), an event source for the combined session state (absent when
  // the platform refuses one), no layout maps, no flags. A platform exception
  // while reading the interval is fatal.
  static Tastvik create();

  Tastvik(Tastvik&& other) noexcept;
  Tastvik& operator=(Tastvik&&) = delete;
  Tastvik(const Tastvik&) = delete;
  ~Tastvik();

  // Owned; null when its creation failed.
  CGEventSourceRef event_source = nullptr;
  // Per input-source identifier, that layout's map, built on first use and
  // kept for the injector's life.
  std::unordered_map<std::string, KeyboardMap> keyboard_map_cache;
  // Put on every posted event unless ignore_flags.
  CGEventFlags flags = 0;
  uint32_t double_click_interval_ms = 500;
  bool ignore_flags = false;

 private:
  Tastvik() = default;
};

// The key's virtual key code, kNoKeycode when it has none. Only a Layout key
// consults the platform (and may fill the injector's map cache).
uint16_t key_to_keycode(Tastvik& injector, const Key& key);

// The key code that types `c` on the current keyboard layout, else its US
// ANSI fallback code, else kNoKeycode. Digits and - . / = always take the
// fallback code without a look at the layout.
uint16_t get_layout_keycode(Tastvik& injector, char32_t c);

// Builds the character map of one layout from its key-layout data; logs
// "Create keyboard map for " and the identifier.
KeyboardMap create_keyboard_map(const std::string& source_id, const UCKeyboardLayout* layout);

// Puts `flags` on `event` (unless `ignore_flags`; an F11 event keeps its own
// flags when `flags` is 0), marks it as injected (source user data 100),
// posts it at the HID tap and releases it: the caller gives the event up.
void post_event(CGEventFlags flags, bool ignore_flags, CGEventRef event, CGKeyCode keycode);

// The value injected events carry in their source user-data field.
inline constexpr int64_t kInjectedEventUserData = 100;

struct InputInjector {
  explicit InputInjector(Tastvik t) : injector(std::move(t)) {}
  std::mutex mutex;
  Tastvik injector;
};

// The process-wide injector, created on first use and never destroyed.
InputInjector& INPUT_INJECTOR();

}  // namespace tastvik::macos::macos_impl

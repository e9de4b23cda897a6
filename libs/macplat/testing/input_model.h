// Test-only control of the input side of the platform model: event sources and
// posted events, the main dispatch queue, keyboard layouts and the text input
// sources, the object runtime and the uptime clock. Product code never
// includes this header. Time is the virtual clock of cf_model.h
// (advance_clock_ms moves absolute time, dispatch time and uptime together).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/macplat/src/cg_event.h"

namespace macplat::model {

// Restores the input model to its state at process start (layouts, sources,
// faults, posted events, queued jobs, runtime answers). Objects still alive
// keep working.
void reset_input_model();

// ---- Events.
struct PostedEvent {
  CGEventTapLocation location;
  CGEventType type;
  CGKeyCode keycode;
  CGEventFlags flags;
  int64_t user_data;     // field 42
  int64_t source_state;  // field 45: the state id of the source it was made with
  bool passed_taps;      // false when an event tap dropped it
};
// Events posted so far. One posted at the HID tap from a thread other than
// the main one reaches the taps, and this list, only when the main queue is
// pumped, as the main run loop would take it.
std::vector<PostedEvent> posted_events();
void clear_posted_events();
// The flags a new keyboard event starts with (0x100 unless changed), so that a
// kept and a cleared flag word can be told apart.
void set_initial_event_flags(CGEventFlags flags);
void fail_event_source_create(bool fail);
void fail_keyboard_event_create(bool fail);
int event_sources_created();

// ---- The main dispatch queue. Call these on the main thread.
// Runs every job that is due, in order, also jobs queued meanwhile, but no
// more than `max_jobs`; gives how many ran.
size_t pump_main_queue(size_t max_jobs = SIZE_MAX);
// Jobs waiting, due or not.
size_t main_queue_pending();
// Pumps the queue until `done` holds; false when it still does not after
// `wall_timeout` (a worker waiting on the main thread never hangs a test).
bool pump_main_queue_until(const std::function<bool()>& done,
                           std::chrono::milliseconds wall_timeout);
int main_queue_retains();

// ---- Keyboard layouts.
// What one layout types without modifiers: per virtual key code its text; dead
// keys with the text they give when typed twice or before a key that does not
// compose; and what a dead key followed by a key code composes to.
struct ModelLayout {
  std::map<uint16_t, std::u16string> plain;
  std::map<uint16_t, std::u16string> dead;
  std::map<std::pair<uint16_t, uint16_t>, std::u16string> compose;  // (dead key, key) -> text
};
// A US ANSI layout: letters, digits and punctuation of the main block; the
// keypad's 65 '.', 67 '*', 69 '+', 75 '/', 78 '-', 81 '=', 82-92 digits;
// 36 and 76 both '\r'; 48 '\t'; 49 ' '.
ModelLayout us_layout();
// A French-like layout: the digit row gives "&é\"'(-è_çà" and the digits sit on
// the keypad only; a and q, z and w swapped; '=' on key 44.
ModelLayout azerty_layout();
// The US layout with a dead acute accent on key 39 (the apostrophe key):
// followed by e (14) it gives "é", by a (0) "á"; typed twice "´".
ModelLayout dead_acute_layout();

struct ModelInputSource {
  std::optional<ModelLayout> layout;  // absent: no kTISPropertyUnicodeKeyLayoutData
  std::optional<std::string> id;      // absent: no kTISPropertyInputSourceID; any bytes
  bool empty_layout_bytes = false;    // layout data present but without bytes
};
enum class SourceSlot { Current, CurrentLayout, CurrentAsciiCapable };
// What the TISCopyCurrent... call of `slot` gives; absent: null.
void set_input_source(SourceSlot slot, std::optional<ModelInputSource> source);
// Shorthand: every slot gives a source with `layout` under `id`.
void use_layout(const std::string& id, const ModelLayout& layout);
int translate_calls();
void set_keyboard_type(uint8_t type);
int kbd_type_calls();
// Keyboard types passed to UCKeyTranslate, in order.
std::vector<uint32_t> translate_keyboard_types();
// Key actions passed to UCKeyTranslate, in order. The model types the same
// text for every valid action, as the platform mostly does; the action a
// caller asked for shows only here.
std::vector<uint16_t> translate_key_actions();
// Dead-key states seen by UCKeyTranslate on entry, in order.
std::vector<uint32_t> translate_dead_states_in();

// ---- Object runtime.
void set_class_present(const std::string& name, bool present);
// The answer of [NSEvent doubleClickInterval], in seconds (0.5 at start).
void set_double_click_interval(double seconds);
// Makes [NSEvent doubleClickInterval] raise this exception instead (empty name: answer again).
void raise_in_double_click_interval(const std::string& name, const std::string& reason);
int double_click_interval_calls();
// How many times "terminate:" reached the shared application object.
int terminate_requests();
// Makes the next "terminate:" calls raise the exception `name` with `reason`.
void raise_in_terminate(const std::string& name, const std::string& reason);

// ---- Clocks.
// The virtual uptime in nanoseconds (CLOCK_UPTIME_RAW).
uint64_t uptime_ns();

}  // namespace macplat::model

#include "src/platform/privacy_mode_mac.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libs/macplat/src/cg_event.h"
#include "libs/macplat/src/core_foundation.h"
#include "libs/macplat/src/dispatch.h"
#include "libs/macplat/src/displays.h"
#include "libs/macplat/src/event_tap.h"
#include "libs/macplat/src/objc_runtime.h"
#include "libs/macplat/src/system_log.h"
#include "libs/wyt_common/src/base/no_destructor.h"

namespace libtessarel::platform::privacy_mode_mac {
namespace {

// Event types 1-7 (mouse buttons, moves and drags), 10 and 11 (keys), 22
// (scroll wheel) and 25-27 (other mouse buttons). Modifier changes (12) and
// tablet events are left alone.
constexpr CGEventMask kBlockedEventMask = 0x0E400CFE;
constexpr int64_t kInjectedEventUserData = 100;
constexpr int64_t kHidSystemState = 1;
constexpr uint64_t kMonitorTickNs = 200000000;
constexpr uint64_t kMonitorPeriodMs = 5000;
constexpr float kRestoredGammaThreshold = 0.01f;
constexpr CFIndex kUuidBufferSize = 128;

struct PrivacyState {
  std::mutex privacy_mutex;
  // Red, then green, then blue, each of the sample count read from the display.
  std::map<std::string, std::vector<float>> saved_gamma_tables;
  // Read by the tap callback without the lock; written only on the main thread.
  std::atomic<CFMachPortRef> privacy_event_tap{nullptr};
  CFRunLoopSourceRef privacy_tap_source = nullptr;
  bool privacy_on = false;
  bool privacy_shutdown_requested = false;
  uint64_t blackout_monitor_start_ms = 0;
  bool blackout_monitor_running = false;
  // Each chain of ticks carries the generation it was started in. Turning off
  // ends the running chain at once, so a tick still queued from before belongs
  // to no chain and must not keep going beside a newer one.
  uintptr_t blackout_monitor_generation = 0;
};

// Never destroyed: queued main-queue work and other threads may still reach it
// while the process exits.
PrivacyState& state() {
  static wyt_common::NoDestructor<PrivacyState> s;
  return *s;
}

uint64_t absolute_time_ms() { return static_cast<uint64_t>(CFAbsoluteTimeGetCurrent() * 1000.0); }

std::string display_uuid_string(CGDirectDisplayID display) {
  CFUUIDRef uuid = CGDisplayCreateUUIDFromDisplayID(display);
  if (uuid == nullptr) return {};
  CFStringRef text = CFUUIDCreateString(kCFAllocatorDefault, uuid);
  CFRelease(uuid);
  if (text == nullptr) return {};
  char buffer[kUuidBufferSize] = {};
  bool ok = CFStringGetCString(text, buffer, kUuidBufferSize, kCFStringEncodingUTF8);
  CFRelease(text);
  if (!ok) return {};
  return std::string(buffer);
}

// The online displays; nothing when the platform cannot list them.
std::optional<std::vector<CGDirectDisplayID>> online_displays() {
  CGDisplayCount count = 0;
  if (CGGetOnlineDisplayList(0, nullptr, &count) != kCGErrorSuccess) return std::nullopt;
  std::vector<CGDirectDisplayID> ids(count);
  if (count == 0) return ids;
  if (CGGetOnlineDisplayList(count, ids.data(), &count) != kCGErrorSuccess) return std::nullopt;
  ids.resize(std::min<size_t>(count, ids.size()));
  return ids;
}

struct ReadTables {
  std::vector<float> red, green, blue;
  uint32_t samples = 0;  // never more than the capacity asked for
};

std::optional<ReadTables> read_tables(CGDirectDisplayID display, uint32_t capacity) {
  ReadTables t;
  t.red.resize(capacity);
  t.green.resize(capacity);
  t.blue.resize(capacity);
  uint32_t n = 0;
  if (CGGetDisplayTransferByTable(display, capacity, t.red.data(), t.green.data(), t.blue.data(),
                                  &n) != kCGErrorSuccess)
    return std::nullopt;
  // A sample count above what the buffers hold would read past them.
  t.samples = std::min(n, capacity);
  return t;
}

std::vector<float> saved_form(const ReadTables& t) {
  std::vector<float> v;
  v.reserve(3 * size_t{t.samples});
  v.insert(v.end(), t.red.begin(), t.red.begin() + t.samples);
  v.insert(v.end(), t.green.begin(), t.green.begin() + t.samples);
  v.insert(v.end(), t.blue.begin(), t.blue.begin() + t.samples);
  return v;
}

CGError write_black(CGDirectDisplayID display, uint32_t capacity) {
  std::vector<float> zeros(capacity, 0.0f);
  return CGSetDisplayTransferByTable(display, capacity, zeros.data(), zeros.data(), zeros.data());
}

// ---- Event tap --------------------------------------------------------------

CGEventRef event_tap_callback(CGEventTapProxy, CGEventType type, CGEventRef event, void*) {
  auto& s = state();
  if (type == kCGEventTapDisabledByTimeout) {
    NSLog(CFSTR("EventTap was disabled by timeout, re-enabling"));
    if (CFMachPortRef tap = s.privacy_event_tap.load()) CGEventTapEnable(tap, true);
    return event;
  }
  if (type == kCGEventTapDisabledByUserInput) {
    NSLog(CFSTR("EventTap was disabled by user input, re-enabling"));
    if (CFMachPortRef tap = s.privacy_event_tap.load()) CGEventTapEnable(tap, true);
    return event;
  }
  if (event == nullptr) return event;
  if (CGEventGetIntegerValueField(event, kCGEventSourceUserData) == kInjectedEventUserData ||
      CGEventGetIntegerValueField(event, kCGEventSourceStateID) != kHidSystemState)
    return event;
  return nullptr;
}

// [NSThread isMainThread].
bool is_main_thread() {
  static SEL is_main = sel_registerName("isMainThread");
  Class thread_class = objc_getClass("NSThread");
  if (thread_class == nullptr) return pthread_main_np() != 0;
  return macplat::msg_send_bool(thread_class, is_main);
}

// Runs `work` on the main thread: at once when called there, otherwise through
// the main dispatch queue, waiting for it.
void on_main_thread(void (*work)(void*), void* context) {
  if (is_main_thread())
    work(context);
  else
    dispatch_sync_f(dispatch_get_main_queue(), context, work);
}

void create_event_tap_on_main(void* result) {
  auto& s = state();
  bool& ok = *static_cast<bool*>(result);
  if (s.privacy_event_tap.load() != nullptr) {
    ok = true;
    return;
  }
  CFMachPortRef tap =
      CGEventTapCreate(kCGHIDEventTap, kCGHeadInsertEventTap, kCGEventTapOptionDefault,
                       kBlockedEventMask, event_tap_callback, nullptr);
  if (tap == nullptr) {
    NSLog(CFSTR("MacSetPrivacyMode: Failed to create CGEventTap; input blocking not enabled."));
    ok = false;
    return;
  }
  s.privacy_event_tap.store(tap);
  s.privacy_tap_source = CFMachPortCreateRunLoopSource(kCFAllocatorDefault, tap, 0);
  CFRunLoopAddSource(CFRunLoopGetMain(), s.privacy_tap_source, kCFRunLoopCommonModes);
  CGEventTapEnable(tap, true);
  ok = true;
}

bool create_event_tap() {
  bool ok = false;
  on_main_thread(create_event_tap_on_main, &ok);
  return ok;
}

void remove_event_tap_on_main(void*) {
  auto& s = state();
  CFMachPortRef tap = s.privacy_event_tap.load();
  if (tap == nullptr) return;
  CGEventTapEnable(tap, false);
  if (s.privacy_tap_source != nullptr) {
    CFRunLoopRemoveSource(CFRunLoopGetMain(), s.privacy_tap_source, kCFRunLoopCommonModes);
    CFRelease(s.privacy_tap_source);
  }
  s.privacy_event_tap.store(nullptr);
  CFRelease(tap);
  s.privacy_tap_source = nullptr;
}

void remove_event_tap() { on_main_thread(remove_event_tap_on_main, nullptr); }

// ---- Gamma ------------------------------------------------------------------

// The caller holds privacy_mutex.
bool restore_saved_gamma() {
  auto& s = state();
  bool result = true;
  for (const auto& [uuid, tables] : s.saved_gamma_tables) {
    std::optional<CGDirectDisplayID> display;
    if (auto ids = online_displays()) {
      for (CGDirectDisplayID id : *ids) {
        if (display_uuid_string(id) == uuid) {
          display = id;
          break;
        }
      }
    }
    if (!display) {
      NSLog(CFSTR("Display with UUID %s no longer online, skipping gamma restore"), uuid.c_str());
      continue;
    }
    uint32_t n = static_cast<uint32_t>(tables.size() / 3);
    if (n == 0) continue;
    CGError e = CGSetDisplayTransferByTable(*display, n, tables.data(), tables.data() + n,
                                            tables.data() + 2 * size_t{n});
    if (e != kCGErrorSuccess) {
      NSLog(CFSTR("Failed to restore gamma for display (ID: %u, UUID: %s, error: %d)"), *display,
            uuid.c_str(), e);
      result = false;
    }
  }
  return result;
}

// The caller holds privacy_mutex.
bool ApplyBlackoutToDisplay(CGDirectDisplayID display) {
  uint32_t capacity = CGDisplayGammaTableCapacity(display);
  if (capacity == 0) {
    NSLog(CFSTR("ApplyBlackoutToDisplay: Display %u has zero gamma table capacity, blackout not "
                "supported"),
          display);
    return false;
  }
  CGError e = write_black(display, capacity);
  if (e != kCGErrorSuccess) {
    NSLog(CFSTR("ApplyBlackoutToDisplay: Failed to set gamma for display %u (error %d)"), display,
          e);
    return false;
  }
  return true;
}

// ---- Monitor and deferred shutdown -----------------------------------------

void blackout_monitor_tick(void*);

// The caller holds privacy_mutex.
void schedule_monitor_tick() {
  void* generation = reinterpret_cast<void*>(state().blackout_monitor_generation);
  dispatch_after_f(dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(kMonitorTickNs)),
                   dispatch_get_main_queue(), generation, blackout_monitor_tick);
}

// The caller holds privacy_mutex.
void start_blackout_monitor(const char* reason) {
  auto& s = state();
  s.blackout_monitor_start_ms = absolute_time_ms();
  NSLog(CFSTR("Starting blackout monitor: %s"), reason);
  if (s.blackout_monitor_running) return;  // the running chain measures from the new start
  s.blackout_monitor_running = true;
  ++s.blackout_monitor_generation;
  schedule_monitor_tick();
}

bool gamma_restored(CGDirectDisplayID display) {
  uint32_t capacity = CGDisplayGammaTableCapacity(display);
  if (capacity == 0) return false;
  auto t = read_tables(display, capacity);
  if (!t) return false;
  for (const auto* v : {&t->red, &t->green, &t->blue})
    for (uint32_t i = 0; i < t->samples; ++i)
      if ((*v)[i] > kRestoredGammaThreshold) return true;
  return false;
}

void blackout_monitor_tick(void* generation) {
  auto& s = state();
  std::lock_guard lock(s.privacy_mutex);
  if (reinterpret_cast<uintptr_t>(generation) != s.blackout_monitor_generation) return;
  if (!s.privacy_on) {
    s.blackout_monitor_running = false;
    return;
  }
  uint64_t now_ms = absolute_time_ms();
  uint64_t deadline_ms = s.blackout_monitor_start_ms + kMonitorPeriodMs;
  if (auto ids = online_displays()) {
    for (CGDirectDisplayID id : *ids) {
      if (!gamma_restored(id)) continue;
      NSLog(CFSTR("Gamma was restored by system, reapplying blackout"));
      if (auto fresh = online_displays())
        for (CGDirectDisplayID d : *fresh) ApplyBlackoutToDisplay(d);
      break;
    }
  }
  if (now_ms < deadline_ms) {
    schedule_monitor_tick();
  } else {
    NSLog(CFSTR("Blackout monitoring period ended"));
    s.blackout_monitor_running = false;
  }
}

void DisplayReconfigurationCallback(CGDirectDisplayID display, CGDisplayChangeSummaryFlags flags,
                                    void* user_info);

// Everything privacy mode set up, undone; the caller holds privacy_mutex.
void tear_down_tap_and_callback() {
  CGDisplayRemoveReconfigurationCallback(DisplayReconfigurationCallback, nullptr);
  remove_event_tap();
}

void reset_after_off() {
  auto& s = state();
  s.saved_gamma_tables.clear();
  s.privacy_on = false;
  s.privacy_shutdown_requested = false;
  s.blackout_monitor_start_ms = 0;
  s.blackout_monitor_running = false;
  ++s.blackout_monitor_generation;  // a tick still queued ends nothing but itself
}

void deferred_privacy_shutdown(void*) {
  auto& s = state();
  std::lock_guard lock(s.privacy_mutex);
  if (s.privacy_shutdown_requested && s.privacy_on) {
    NSLog(CFSTR("Executing deferred privacy mode shutdown"));
    tear_down_tap_and_callback();
    (void)restore_saved_gamma();
    CGDisplayRestoreColorSyncSettings();
    reset_after_off();
  }
  s.privacy_shutdown_requested = false;
}

// The caller holds privacy_mutex.
void request_privacy_shutdown(const char* reason) {
  auto& s = state();
  if (s.privacy_shutdown_requested) return;
  s.privacy_shutdown_requested = true;
  NSLog(CFSTR("Privacy mode shutdown requested: %s"), reason);
  dispatch_async_f(dispatch_get_main_queue(), nullptr, deferred_privacy_shutdown);
}

void added_display(CGDirectDisplayID display) {
  auto& s = state();
  NSLog(CFSTR("Display %u added during privacy mode, applying blackout"), display);
  std::string uuid = display_uuid_string(display);
  if (uuid.empty()) {
    NSLog(CFSTR("Failed to get UUID for newly added display %u, exiting privacy mode"), display);
    request_privacy_shutdown("Failed to get UUID for newly added display");
    return;
  }
  bool blacked_out = false;
  if (s.saved_gamma_tables.count(uuid) != 0) {
    blacked_out = ApplyBlackoutToDisplay(display);
  } else {
    uint32_t capacity = CGDisplayGammaTableCapacity(display);
    if (capacity == 0) {
      NSLog(CFSTR("DisplayReconfigurationCallback: Display %u (UUID: %s) has zero gamma table "
                  "capacity, exiting privacy mode"),
            display, uuid.c_str());
      request_privacy_shutdown("Newly added display has zero gamma table capacity");
      return;
    }
    auto tables = read_tables(display, capacity);
    if (!tables) {
      NSLog(CFSTR("DisplayReconfigurationCallback: Failed to get gamma table for display %u "
                  "(UUID: %s), exiting privacy mode"),
            display, uuid.c_str());
      request_privacy_shutdown("Failed to get gamma table for newly added display");
      return;
    }
    s.saved_gamma_tables[uuid] = saved_form(*tables);
    blacked_out = ApplyBlackoutToDisplay(display);
  }
  if (blacked_out) {
    start_blackout_monitor("after new display added");
  } else {
    NSLog(CFSTR("DisplayReconfigurationCallback: Failed to blackout display %u (UUID: %s), "
                "exiting privacy mode"),
          display, uuid.c_str());
    request_privacy_shutdown("Failed to blackout newly added display");
  }
}

void DisplayReconfigurationCallback(CGDirectDisplayID display, CGDisplayChangeSummaryFlags flags,
                                    void*) {
  if (flags & kCGDisplayBeginConfigurationFlag) return;
  auto& s = state();
  std::lock_guard lock(s.privacy_mutex);
  if (!s.privacy_on) return;
  if (flags & kCGDisplayAddFlag) {
    added_display(display);
  } else if (flags & kCGDisplayRemoveFlag) {
    // The removed display's saved tables stay, in case it comes back.
    NSLog(CFSTR("Display %u removed during privacy mode"), display);
    start_blackout_monitor("after display removal");
  } else if (flags & kCGDisplaySetModeFlag) {
    // No blackout here: the platform may restore gamma after the change; the
    // monitor catches that.
    NSLog(CFSTR("Display %u mode changed during privacy mode, reapplying blackout"), display);
    start_blackout_monitor("after display mode change");
  }
}

// ---- Turning on and off -----------------------------------------------------

// Undoes a turn-on that failed after the tap was created; the caller holds
// privacy_mutex.
void undo_turn_on() {
  auto& s = state();
  tear_down_tap_and_callback();
  if (!restore_saved_gamma()) {
    NSLog(
        CFSTR("Some displays failed to restore gamma during cleanup, using "
              "CGDisplayRestoreColorSyncSettings as fallback"));
    CGDisplayRestoreColorSyncSettings();
  }
  s.saved_gamma_tables.clear();
}

bool turn_on() {
  auto& s = state();
  if (s.privacy_on) return true;
  if (!create_event_tap()) return false;
  CGDisplayRegisterReconfigurationCallback(DisplayReconfigurationCallback, nullptr);
  auto ids = online_displays();
  if (!ids) {
    // Without the list nothing can be blacked out; reporting success would be a lie.
    tear_down_tap_and_callback();
    return false;
  }
  if (ids->empty()) {
    s.privacy_on = true;
    return true;
  }
  uint32_t attempted = 0;
  uint32_t succeeded = 0;
  for (CGDirectDisplayID id : *ids) {
    std::string uuid = display_uuid_string(id);
    if (uuid.empty()) {
      NSLog(CFSTR("MacSetPrivacyMode: Failed to get UUID for display %u, privacy mode requires all "
                  "displays"),
            id);
      tear_down_tap_and_callback();
      if (!restore_saved_gamma()) CGDisplayRestoreColorSyncSettings();
      s.saved_gamma_tables.clear();
      return false;
    }
    // A display that cannot be saved or blacked out would stay visible while
    // privacy mode reports itself on: it counts as a failed attempt.
    ++attempted;
    if (s.saved_gamma_tables.count(uuid) == 0) {
      uint32_t capacity = CGDisplayGammaTableCapacity(id);
      if (capacity == 0) {
        NSLog(CFSTR("MacSetPrivacyMode: Display %u (UUID: %s) has zero gamma table capacity, not "
                    "supported"),
              id, uuid.c_str());
        continue;
      }
      auto tables = read_tables(id, capacity);
      if (!tables) {
        NSLog(CFSTR("MacSetPrivacyMode: Failed to get gamma table for display %u (UUID: %s)"), id,
              uuid.c_str());
        continue;
      }
      s.saved_gamma_tables[uuid] = saved_form(*tables);
    }
    uint32_t capacity = CGDisplayGammaTableCapacity(id);
    if (capacity == 0) {
      NSLog(CFSTR("MacSetPrivacyMode: Display %u (UUID: %s) has zero gamma table capacity for "
                  "blackout"),
            id, uuid.c_str());
      continue;
    }
    CGError e = write_black(id, capacity);
    if (e == kCGErrorSuccess) {
      ++succeeded;
    } else {
      NSLog(CFSTR("MacSetPrivacyMode: Failed to blackout display (ID: %u, UUID: %s, error: %d)"),
            id, uuid.c_str(), e);
    }
  }
  if (attempted > 0 && succeeded < attempted) {
    NSLog(CFSTR("MacSetPrivacyMode: Failed to blackout all displays (%u/%u succeeded)"), succeeded,
          attempted);
    undo_turn_on();
    return false;
  }
  s.privacy_on = true;
  return true;
}

bool turn_off() {
  auto& s = state();
  if (!s.privacy_on) return true;
  tear_down_tap_and_callback();
  bool restored = restore_saved_gamma();
  CGDisplayRestoreColorSyncSettings();
  reset_after_off();
  return restored;
}

bool set_privacy_mode_here(bool on) {
  auto& s = state();
  std::lock_guard lock(s.privacy_mutex);
  return on ? turn_on() : turn_off();
}

struct MainCall {
  bool on;
  bool result;
};

}  // namespace

bool MacSetPrivacyMode(bool on) {
  if (is_main_thread()) return set_privacy_mode_here(on);
  // The tap must be created and removed on the main thread, and the main
  // queue's own work takes privacy_mutex; so the whole call moves to the main
  // queue before any lock is taken, and this thread waits holding none of ours.
  MainCall call{on, false};
  dispatch_sync_f(dispatch_get_main_queue(), &call, [](void* context) {
    auto* c = static_cast<MainCall*>(context);
    c->result = set_privacy_mode_here(c->on);
  });
  return call.result;
}

}  // namespace libtessarel::platform::privacy_mode_mac

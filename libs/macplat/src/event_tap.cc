/*
 * Models event taps in-process: creating a tap appends it to one shared list, and destroying it
 * takes it off again. Delivery takes a retained snapshot of the matching taps under the mutex,
 * then runs their callbacks with the mutex released, so a callback may itself enable, query or
 * drop taps. The mutex is not recursive and the tap destructor locks it, so the last reference to
 * a tap must not be dropped while it is held.
 */
#include "libs/macplat/src/event_tap.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "libs/macplat/src/cf_object.h"
#include "libs/macplat/testing/cf_model.h"
#include "libs/macplat/testing/event_tap_model.h"

namespace macplat::model {
namespace {

struct Tap;

struct TapWorld {
  std::mutex mu;
  std::vector<Tap*> live;  // in order of creation; not owning
  bool fail_create = false;
  int off_main_calls = 0;
};

// Never destroyed, so a tap freed during process exit still finds a valid list and mutex.
TapWorld& tap_world() {
  static auto& w = *new TapWorld;
  return w;
}

struct Tap : __CFMachPort {
  ~Tap() override {
    auto& w = tap_world();
    std::lock_guard lock(w.mu);
    std::erase(w.live, this);
  }
  CGEventTapLocation location = 0;
  CGEventTapPlacement place = 0;
  CGEventTapOptions options = 0;
  CGEventMask mask = 0;
  CGEventTapCallBack callback = nullptr;
  void* user_info = nullptr;
  // Starts true: a new tap needs no enable call, only a run-loop source on the main run loop.
  bool enabled = true;
  bool created_on_main = true;
};

// Null for a null port and for a port that is not a tap; callers check for it.
Tap* as_tap(CFMachPortRef port) { return dynamic_cast<Tap*>(port); }

void note_thread(TapWorld& w) {
  if (!pthread_main_np()) ++w.off_main_calls;
}

bool tap_source_on_main(const Tap* tap);

struct Target {
  CGEventTapCallBack callback;
  Tap* tap;
  void* user_info;
};

// Retains the taps it hands out so that a callback may drop its own tap.
std::vector<Target> targets(CGEventType type, bool only_deliverable) {
  auto& w = tap_world();
  std::vector<Target> out;
  std::lock_guard lock(w.mu);
  for (Tap* t : w.live) {
    if (only_deliverable) {
      if (!t->enabled || t->location != kCGHIDEventTap) continue;
      // The range test comes first because shifting a 64-bit mask by 64 or more is undefined, and
      // the disabled-by types are near 2^32. Type 11, for example, tests bit 11.
      if (type >= 64 || (t->mask & (CGEventMask{1} << type)) == 0) continue;
      if (!tap_source_on_main(t)) continue;
    }
    t->retain();
    out.push_back({t->callback, t, t->user_info});
  }
  return out;
}

}  // namespace

// Clears the failure switch and the counter only; taps still alive stay listed until their owners
// release them.
void reset_taps() {
  auto& w = tap_world();
  std::lock_guard lock(w.mu);
  w.fail_create = false;
  w.off_main_calls = 0;
}

void fail_tap_create(bool fail) {
  auto& w = tap_world();
  std::lock_guard lock(w.mu);
  w.fail_create = fail;
}

size_t live_taps() {
  auto& w = tap_world();
  std::lock_guard lock(w.mu);
  return w.live.size();
}

int tap_calls_off_main_thread() {
  auto& w = tap_world();
  std::lock_guard lock(w.mu);
  return w.off_main_calls;
}

}  // namespace macplat::model

namespace macplat::model {
namespace {
bool tap_source_on_main(const Tap* tap) { return port_on_main_run_loop(const_cast<Tap*>(tap)); }
}  // namespace

std::optional<TapInfo> last_tap() {
  auto& w = tap_world();
  std::lock_guard lock(w.mu);
  if (w.live.empty()) return std::nullopt;
  const Tap* t = w.live.back();
  return TapInfo{
      t->location,           t->place,          t->options, t->mask, t->user_info, t->enabled,
      tap_source_on_main(t), t->created_on_main};
}

// Once a callback returns null the later taps are not called, but the loop goes on so that every
// retained tap is released.
Delivery deliver_hid_event(CGEventType type, CGEventRef event) {
  Delivery result = Delivery::Delivered;
  for (const Target& target : targets(type, true)) {
    if (result == Delivery::Delivered) {
      CGEventRef out = target.callback(nullptr, type, event, target.user_info);
      if (out == nullptr) result = Delivery::Swallowed;
    }
    target.tap->release();
  }
  return result;
}

CGEventRef disable_taps(CGEventType reason, CGEventRef event) {
  CGEventRef out = event;
  // Takes every live tap whatever its mask or state, since a disable notice is not an event a tap
  // subscribes to.
  auto all = targets(reason, false);
  {
    auto& w = tap_world();
    std::lock_guard lock(w.mu);
    // Disabling precedes the callbacks, so a callback that enables its tap again leaves it
    // enabled.
    for (auto& target : all) target.tap->enabled = false;
  }
  for (const Target& target : all) {
    out = target.callback(nullptr, reason, event, target.user_info);
    target.tap->release();
  }
  return out;
}

}  // namespace macplat::model

using namespace macplat::model;

CFMachPortRef CGEventTapCreate(CGEventTapLocation tap, CGEventTapPlacement place,
                               CGEventTapOptions options, CGEventMask events_of_interest,
                               CGEventTapCallBack callback, void* user_info) {
  auto& w = tap_world();
  {
    std::lock_guard lock(w.mu);
    // Counted before the refusal below, so a failed creation off the main thread still shows up in
    // the counter.
    note_thread(w);
    if (w.fail_create || callback == nullptr) return nullptr;
  }
  auto* t = new Tap;
  t->location = tap;
  t->place = place;
  t->options = options;
  t->mask = events_of_interest;
  t->callback = callback;
  t->user_info = user_info;
  t->created_on_main = pthread_main_np() != 0;
  std::lock_guard lock(w.mu);
  w.live.push_back(t);
  return t;
}

void CGEventTapEnable(CFMachPortRef tap, bool enable) {
  auto& w = tap_world();
  std::lock_guard lock(w.mu);
  note_thread(w);
  if (Tap* t = as_tap(tap)) t->enabled = enable;
}

bool CGEventTapIsEnabled(CFMachPortRef tap) {
  auto& w = tap_world();
  std::lock_guard lock(w.mu);
  Tap* t = as_tap(tap);
  return t != nullptr && t->enabled;
}

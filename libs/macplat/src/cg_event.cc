#include "libs/macplat/src/cg_event.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "libs/macplat/src/cf_object.h"
#include "libs/macplat/src/dispatch.h"
#include "libs/macplat/src/input_model_internal.h"
#include "libs/macplat/testing/event_tap_model.h"
#include "libs/macplat/testing/input_model.h"

struct __CGEventSource : macplat::model::CfObject {
  CGEventSourceStateID state_id = 0;
};

struct __CGEvent : macplat::model::CfObject {
  CGEventType type = 0;
  CGEventFlags flags = 0;
  std::map<CGEventField, int64_t> fields;
};

namespace macplat::model {
namespace {

// An event posted off the main thread, waiting for the main run loop, where
// the taps see it.
struct PendingPost {
  uintptr_t seq;
  CGEventTapLocation location;
  __CGEvent* event;  // a copy: the poster may change or free its own at once
};

struct EventWorld {
  std::mutex mu;
  std::vector<PostedEvent> posted;
  std::vector<PendingPost> pending;
  uintptr_t next_seq = 1;
  CGEventFlags initial_flags = 0x100;
  bool fail_source = false;
  bool fail_event = false;
  int sources_created = 0;
};

EventWorld& world() {
  static auto& w = *new EventWorld;
  return w;
}

int64_t field_of(CGEventRef event, CGEventField field) {
  auto it = event->fields.find(field);
  return it == event->fields.end() ? 0 : it->second;
}

}  // namespace

void reset_events() {
  auto& w = world();
  std::lock_guard lock(w.mu);
  for (auto& p : w.pending) p.event->release();
  w.pending.clear();
  w.posted.clear();
  w.initial_flags = 0x100;
  w.fail_source = false;
  w.fail_event = false;
  w.sources_created = 0;
}

std::vector<PostedEvent> posted_events() {
  auto& w = world();
  std::lock_guard lock(w.mu);
  return w.posted;
}

void clear_posted_events() {
  auto& w = world();
  std::lock_guard lock(w.mu);
  w.posted.clear();
}

void set_initial_event_flags(CGEventFlags flags) {
  auto& w = world();
  std::lock_guard lock(w.mu);
  w.initial_flags = flags;
}

void fail_event_source_create(bool fail) {
  auto& w = world();
  std::lock_guard lock(w.mu);
  w.fail_source = fail;
}

void fail_keyboard_event_create(bool fail) {
  auto& w = world();
  std::lock_guard lock(w.mu);
  w.fail_event = fail;
}

int event_sources_created() {
  auto& w = world();
  std::lock_guard lock(w.mu);
  return w.sources_created;
}

}  // namespace macplat::model

using macplat::model::world;

CGEventSourceRef CGEventSourceCreate(CGEventSourceStateID state_id) {
  auto& w = world();
  std::lock_guard lock(w.mu);
  if (w.fail_source) return nullptr;
  ++w.sources_created;
  auto* s = new __CGEventSource;
  s->state_id = state_id;
  return s;
}

CGEventRef CGEventCreateKeyboardEvent(CGEventSourceRef source, CGKeyCode virtual_key,
                                      bool key_down) {
  auto& w = world();
  std::lock_guard lock(w.mu);
  if (w.fail_event) return nullptr;
  auto* e = new __CGEvent;
  e->type = key_down ? kCGEventKeyDown : kCGEventKeyUp;
  e->flags = w.initial_flags;
  e->fields[kCGKeyboardEventKeycode] = virtual_key;
  e->fields[kCGEventSourceStateID] = source ? source->state_id : kCGEventSourceStatePrivate;
  return e;
}

CGEventType CGEventGetType(CGEventRef event) { return event ? event->type : 0; }

CGEventFlags CGEventGetFlags(CGEventRef event) { return event ? event->flags : 0; }

void CGEventSetFlags(CGEventRef event, CGEventFlags flags) {
  if (event) event->flags = flags;
}

int64_t CGEventGetIntegerValueField(CGEventRef event, CGEventField field) {
  return event ? macplat::model::field_of(event, field) : 0;
}

void CGEventSetIntegerValueField(CGEventRef event, CGEventField field, int64_t value) {
  if (event) event->fields[field] = value;
}

namespace {

void record_post(CGEventTapLocation tap, CGEventRef event, bool passed) {
  macplat::model::PostedEvent p{
      tap,
      event->type,
      static_cast<CGKeyCode>(macplat::model::field_of(event, kCGKeyboardEventKeycode)),
      event->flags,
      macplat::model::field_of(event, kCGEventSourceUserData),
      macplat::model::field_of(event, kCGEventSourceStateID),
      passed};
  auto& w = world();
  std::lock_guard lock(w.mu);
  w.posted.push_back(p);
}

// On the main run loop: the taps see one event posted off the main thread.
void deliver_pending_post(void* context) {
  const auto seq = reinterpret_cast<uintptr_t>(context);
  macplat::model::PendingPost post{};
  {
    auto& w = world();
    std::lock_guard lock(w.mu);
    auto it = std::find_if(w.pending.begin(), w.pending.end(),
                           [seq](const auto& p) { return p.seq == seq; });
    if (it == w.pending.end()) return;  // the model was reset meanwhile
    post = *it;
    w.pending.erase(it);
  }
  bool passed = macplat::model::deliver_hid_event(post.event->type, post.event) ==
                macplat::model::Delivery::Delivered;
  record_post(post.location, post.event, passed);
  post.event->release();
}

}  // namespace

void CGEventPost(CGEventTapLocation tap, CGEventRef event) {
  if (event == nullptr) return;
  if (tap != kCGHIDEventTap) {
    record_post(tap, event, true);  // the model has taps at the HID location only
    return;
  }
  // The HID taps see posted events on the main run loop. The model delivers at
  // once when the poster is the main thread; from any other thread the event
  // waits there until the main run loop (the main queue's pump) takes it.
  if (pthread_main_np()) {
    record_post(tap, event,
                macplat::model::deliver_hid_event(event->type, event) ==
                    macplat::model::Delivery::Delivered);
    return;
  }
  auto* copy = new __CGEvent;
  copy->type = event->type;
  copy->flags = event->flags;
  copy->fields = event->fields;
  uintptr_t seq = 0;
  {
    auto& w = world();
    std::lock_guard lock(w.mu);
    seq = w.next_seq++;
    w.pending.push_back({seq, tap, copy});
  }
  dispatch_async_f(dispatch_get_main_queue(), reinterpret_cast<void*>(seq), deliver_pending_post);
}

#include "libs/macplat/src/cg_event.h"

#include <map>
#include <mutex>
#include <vector>

#include "libs/macplat/src/cf_object.h"
#include "libs/macplat/src/input_model_internal.h"
#include "libs/macplat/src/testing/event_tap_model.h"
#include "libs/macplat/src/testing/input_model.h"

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

struct EventWorld {
  std::mutex mu;
  std::vector<PostedEvent> posted;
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

void CGEventPost(CGEventTapLocation tap, CGEventRef event) {
  if (event == nullptr) return;
  bool passed = true;
  // The HID taps see posted events on the main run loop; the model delivers
  // them right away when the poster is the main thread.
  if (tap == kCGHIDEventTap && pthread_main_np())
    passed = macplat::model::deliver_hid_event(event->type, event) ==
             macplat::model::Delivery::Delivered;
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

/*
 * Models the online displays with their gamma tables and reconfiguration callbacks, all in one
 * state behind one mutex. The control functions add or remove displays, inject errors and inspect
 * results, while the CG functions read and change the same state and log their names. A
 * reconfiguration is stored under a sequence number and queued on the main dispatch queue; when
 * that is pumped, the stored change goes to the callbacks registered by then. The mutex is not
 * recursive, so it is let go before notifications are queued or callbacks run.
 */
#include "libs/macplat/src/displays.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "libs/macplat/src/cf_object.h"
#include "libs/macplat/src/dispatch.h"
#include "libs/macplat/testing/display_model.h"

namespace macplat::model {
namespace {

struct Display {
  DisplaySpec spec;
  // The tables a restore goes back to; add_display sets them, and current starts as a copy.
  GammaTables profile;
  GammaTables current;
  CGError get_error = kCGErrorSuccess;
  CGError set_error = kCGErrorSuccess;
  std::optional<int> set_failures_left;  // nullopt: every call fails while set_error != 0
  // When set, replaces the sample count that CGGetDisplayTransferByTable reports, but not the
  // number of values it copies.
  std::optional<uint32_t> reported_samples;
  int set_calls = 0;
};

struct Callback {
  CGDisplayReconfigurationCallBack fn;
  void* user_info;
};

// A reconfiguration the platform has announced and the main run loop has not
// yet handed to the callbacks.
struct Notification {
  // Passed through the dispatch queue in place of a pointer, so a job that outlives a reset finds
  // no entry instead of touching freed memory.
  uintptr_t seq;
  CGDirectDisplayID id;
  CGDisplayChangeSummaryFlags flags;
};

struct DisplayWorld {
  std::mutex mu;
  std::vector<Display> online;
  std::vector<Callback> callbacks;
  std::vector<Notification> notifications;
  uintptr_t next_seq = 1;
  CGError list_error = kCGErrorSuccess;
  int colorsync_restores = 0;
  std::vector<std::string> call_log;
};

DisplayWorld& world() {
  static auto& w = *new DisplayWorld;
  return w;
}

// The caller must hold the lock and keep it while using the result, which points into the vector
// and is invalidated when displays are added or removed.
Display* find(DisplayWorld& w, CGDirectDisplayID id) {
  for (auto& d : w.online)
    if (d.spec.id == id) return &d;
  return nullptr;
}

// A linear ramp from 0 to 1: n = 3 gives 0, 0.5, 1. A single sample is 1, which avoids dividing by
// zero, and n = 0 gives an empty table.
std::vector<float> ramp(uint32_t n) {
  std::vector<float> t(n);
  for (uint32_t i = 0; i < n; ++i)
    t[i] = n > 1 ? static_cast<float>(i) / static_cast<float>(n - 1) : 1.0f;
  return t;
}

// A table given by the spec is taken as it is, whatever n says.
std::vector<float> or_ramp(const std::vector<float>& t, uint32_t n) {
  return t.empty() ? ramp(n) : t;
}

// Returns a copy so that callbacks can register or remove entries while the caller iterates. Such
// changes take effect from the next notification on.
std::vector<Callback> callbacks_copy() {
  auto& w = world();
  std::lock_guard lock(w.mu);
  return w.callbacks;
}

// Callers hold the lock. The CG functions log before checking arguments or injected errors, so
// failed calls appear too.
void log_call(DisplayWorld& w, const char* name) { w.call_log.emplace_back(name); }

}  // namespace

// next_seq is deliberately absent here: jobs queued before the reset still carry old numbers, and
// starting again at 1 could match them to new notifications.
void reset_displays() {
  auto& w = world();
  std::lock_guard lock(w.mu);
  w.online.clear();
  w.callbacks.clear();
  w.notifications.clear();
  w.list_error = kCGErrorSuccess;
  w.colorsync_restores = 0;
  w.call_log.clear();
}

void add_display(const DisplaySpec& spec, bool notify) {
  {
    auto& w = world();
    std::lock_guard lock(w.mu);
    Display d;
    d.spec = spec;
    d.profile = {or_ramp(spec.red, spec.samples), or_ramp(spec.green, spec.samples),
                 or_ramp(spec.blue, spec.samples)};
    d.current = d.profile;
    w.online.push_back(std::move(d));
  }
  if (notify) {
    // Queued once the display is in the list, so callbacks already find it online at the begin
    // notice.
    deliver_reconfiguration(spec.id, kCGDisplayBeginConfigurationFlag);
    deliver_reconfiguration(spec.id, kCGDisplayAddFlag);
  }
}

void remove_display(CGDirectDisplayID id, bool notify) {
  {
    auto& w = world();
    std::lock_guard lock(w.mu);
    // The display is gone before its notices are queued, so a callback that asks for its tables
    // gets kCGErrorIllegalArgument.
    std::erase_if(w.online, [id](const Display& d) { return d.spec.id == id; });
  }
  if (notify) {
    deliver_reconfiguration(id, kCGDisplayBeginConfigurationFlag);
    deliver_reconfiguration(id, kCGDisplayRemoveFlag);
  }
}

// Both notices are merely queued. Called on the main thread, this resets the gamma before the
// callbacks see even the begin notice.
void change_mode(CGDirectDisplayID id, bool resets_gamma) {
  deliver_reconfiguration(id, kCGDisplayBeginConfigurationFlag);
  if (resets_gamma) system_restores_gamma(id);
  deliver_reconfiguration(id, kCGDisplaySetModeFlag);
}

namespace {

// On the main run loop: the callbacks registered by now see one change.
void deliver_notification(void* context) {
  const auto seq = reinterpret_cast<uintptr_t>(context);
  Notification n{};
  {
    auto& w = world();
    std::lock_guard lock(w.mu);
    auto it = std::find_if(w.notifications.begin(), w.notifications.end(),
                           [seq](const Notification& x) { return x.seq == seq; });
    if (it == w.notifications.end()) return;  // the model was reset meanwhile
    n = *it;
    // Taken out under the lock, so each stored change is handed out once.
    w.notifications.erase(it);
  }
  // Called without the model lock: the callbacks call back into the model.
  for (const auto& cb : callbacks_copy()) cb.fn(n.id, n.flags, cb.user_info);
}

}  // namespace

void deliver_reconfiguration(CGDirectDisplayID id, CGDisplayChangeSummaryFlags flags) {
  uintptr_t seq = 0;
  {
    auto& w = world();
    std::lock_guard lock(w.mu);
    seq = w.next_seq++;
    // Stored before the job is queued; a main thread pumping at the same moment could otherwise
    // run the job and find nothing.
    w.notifications.push_back({seq, id, flags});
  }
  dispatch_async_f(dispatch_get_main_queue(), reinterpret_cast<void*>(seq), deliver_notification);
}

// Acts on one display and, unlike CGDisplayRestoreColorSyncSettings, adds nothing to the call log
// or the restore count.
void system_restores_gamma(CGDirectDisplayID id) {
  auto& w = world();
  std::lock_guard lock(w.mu);
  if (auto* d = find(w, id)) d->current = d->profile;
}

// Writes the value to all three channels; an index past the end of a table is ignored.
void set_current_sample(CGDirectDisplayID id, uint32_t index, float value) {
  auto& w = world();
  std::lock_guard lock(w.mu);
  if (auto* d = find(w, id)) {
    for (auto* t : {&d->current.red, &d->current.green, &d->current.blue})
      if (index < t->size()) (*t)[index] = value;
  }
}

void fail_online_list(CGError error) {
  auto& w = world();
  std::lock_guard lock(w.mu);
  w.list_error = error;
}

// The error stays until it is replaced; kCGErrorSuccess clears it.
void fail_get(CGDirectDisplayID id, CGError error) {
  auto& w = world();
  std::lock_guard lock(w.mu);
  if (auto* d = find(w, id)) d->get_error = error;
}

void fail_set(CGDirectDisplayID id, CGError error, std::optional<int> count) {
  auto& w = world();
  std::lock_guard lock(w.mu);
  if (auto* d = find(w, id)) {
    d->set_error = error;
    d->set_failures_left = count;
  }
}

// Changes the limit for later calls and leaves the present tables at their size.
void set_capacity(CGDirectDisplayID id, uint32_t capacity) {
  auto& w = world();
  std::lock_guard lock(w.mu);
  if (auto* d = find(w, id)) d->spec.capacity = capacity;
}

void report_samples(CGDirectDisplayID id, uint32_t samples) {
  auto& w = world();
  std::lock_guard lock(w.mu);
  if (auto* d = find(w, id)) d->reported_samples = samples;
}

GammaTables current_tables(CGDirectDisplayID id) {
  auto& w = world();
  std::lock_guard lock(w.mu);
  auto* d = find(w, id);
  return d ? d->current : GammaTables{};
}

GammaTables profile_tables(CGDirectDisplayID id) {
  auto& w = world();
  std::lock_guard lock(w.mu);
  auto* d = find(w, id);
  return d ? d->profile : GammaTables{};
}

// An unknown display or an empty table is not black. The lock is taken inside current_tables, and
// the check runs on the copy.
bool is_black(CGDirectDisplayID id) {
  auto t = current_tables(id);
  if (t.red.empty()) return false;
  for (const auto* v : {&t.red, &t.green, &t.blue})
    if (std::any_of(v->begin(), v->end(), [](float x) { return x != 0.0f; })) return false;
  return true;
}

// Counts attempts on a known display, including those that returned an error.
int set_calls(CGDirectDisplayID id) {
  auto& w = world();
  std::lock_guard lock(w.mu);
  auto* d = find(w, id);
  return d ? d->set_calls : 0;
}

int colorsync_restores() {
  auto& w = world();
  std::lock_guard lock(w.mu);
  return w.colorsync_restores;
}

int callbacks_registered() {
  auto& w = world();
  std::lock_guard lock(w.mu);
  return static_cast<int>(w.callbacks.size());
}

std::vector<std::string> display_call_log() {
  auto& w = world();
  std::lock_guard lock(w.mu);
  return w.call_log;
}

int display_call_count() {
  auto& w = world();
  std::lock_guard lock(w.mu);
  return static_cast<int>(w.call_log.size());
}

}  // namespace macplat::model

using namespace macplat::model;

CGError CGGetOnlineDisplayList(uint32_t max_displays, CGDirectDisplayID* online_displays,
                               CGDisplayCount* display_count) {
  auto& w = world();
  std::lock_guard lock(w.mu);
  log_call(w, "CGGetOnlineDisplayList");
  if (w.list_error != kCGErrorSuccess) return w.list_error;
  if (display_count == nullptr) return kCGErrorIllegalArgument;
  // With no room for ids, the caller gets the total. Otherwise the count is what was written: with
  // three displays online and max_displays 2, two ids and a count of 2.
  if (max_displays == 0 || online_displays == nullptr) {
    *display_count = static_cast<CGDisplayCount>(w.online.size());
    return kCGErrorSuccess;
  }
  uint32_t n = std::min<uint32_t>(max_displays, static_cast<uint32_t>(w.online.size()));
  for (uint32_t i = 0; i < n; ++i) online_displays[i] = w.online[i].spec.id;
  *display_count = n;
  return kCGErrorSuccess;
}

CFUUIDRef CGDisplayCreateUUIDFromDisplayID(CGDirectDisplayID display) {
  auto& w = world();
  std::lock_guard lock(w.mu);
  log_call(w, "CGDisplayCreateUUIDFromDisplayID");
  auto* d = find(w, display);
  // A display with an empty uuid text yields null just like an unknown one. Otherwise the caller
  // owns the new object and must release it.
  if (d == nullptr || d->spec.uuid.empty()) return nullptr;
  return make_uuid(d->spec.uuid);
}

uint32_t CGDisplayGammaTableCapacity(CGDirectDisplayID display) {
  auto& w = world();
  std::lock_guard lock(w.mu);
  log_call(w, "CGDisplayGammaTableCapacity");
  auto* d = find(w, display);
  return d ? d->spec.capacity : 0;
}

CGError CGGetDisplayTransferByTable(CGDirectDisplayID display, uint32_t capacity, CGGammaValue* red,
                                    CGGammaValue* green, CGGammaValue* blue,
                                    uint32_t* sample_count) {
  auto& w = world();
  std::lock_guard lock(w.mu);
  log_call(w, "CGGetDisplayTransferByTable");
  auto* d = find(w, display);
  if (d == nullptr) return kCGErrorIllegalArgument;
  if (d->get_error != kCGErrorSuccess) return d->get_error;
  if (red == nullptr || green == nullptr || blue == nullptr || sample_count == nullptr)
    return kCGErrorIllegalArgument;
  // The red table's length stands for all three, so a spec that brings its own tables must make
  // them equally long. CGSetDisplayTransferByTable keeps them equal by giving each table_size
  // values.
  size_t n = std::min<size_t>(capacity, d->current.red.size());
  std::copy_n(d->current.red.begin(), n, red);
  std::copy_n(d->current.green.begin(), n, green);
  std::copy_n(d->current.blue.begin(), n, blue);
  *sample_count = d->reported_samples.value_or(static_cast<uint32_t>(n));
  return kCGErrorSuccess;
}

CGError CGSetDisplayTransferByTable(CGDirectDisplayID display, uint32_t table_size,
                                    const CGGammaValue* red_table, const CGGammaValue* green_table,
                                    const CGGammaValue* blue_table) {
  auto& w = world();
  std::lock_guard lock(w.mu);
  log_call(w, "CGSetDisplayTransferByTable");
  auto* d = find(w, display);
  if (d == nullptr) return kCGErrorIllegalArgument;
  ++d->set_calls;
  // An injected failure comes before the argument checks and leaves the tables alone.
  if (d->set_error != kCGErrorSuccess) {
    CGError e = d->set_error;
    // With a count of 2, the first call leaves 1 and fails, the second reaches 0, clears the error
    // and still returns it, and the third goes through. Without a count the error persists.
    if (d->set_failures_left && --*d->set_failures_left <= 0) {
      d->set_error = kCGErrorSuccess;
      d->set_failures_left.reset();
    }
    return e;
  }
  if (red_table == nullptr || green_table == nullptr || blue_table == nullptr)
    return kCGErrorIllegalArgument;
  // Refused before the first assignment, so a table that is too large changes no channel.
  if (table_size > d->spec.capacity) return kCGErrorRangeCheck;
  d->current.red.assign(red_table, red_table + table_size);
  d->current.green.assign(green_table, green_table + table_size);
  d->current.blue.assign(blue_table, blue_table + table_size);
  return kCGErrorSuccess;
}

void CGDisplayRestoreColorSyncSettings(void) {
  auto& w = world();
  std::lock_guard lock(w.mu);
  log_call(w, "CGDisplayRestoreColorSyncSettings");
  ++w.colorsync_restores;
  for (auto& d : w.online) d.current = d.profile;
}

CGError CGDisplayRegisterReconfigurationCallback(CGDisplayReconfigurationCallBack callback,
                                                 void* user_info) {
  auto& w = world();
  std::lock_guard lock(w.mu);
  log_call(w, "CGDisplayRegisterReconfigurationCallback");
  if (callback == nullptr) return kCGErrorIllegalArgument;
  // The same pair can be registered more than once; it is then called once per entry and needs as
  // many removals.
  w.callbacks.push_back({callback, user_info});
  return kCGErrorSuccess;
}

CGError CGDisplayRemoveReconfigurationCallback(CGDisplayReconfigurationCallBack callback,
                                               void* user_info) {
  auto& w = world();
  std::lock_guard lock(w.mu);
  log_call(w, "CGDisplayRemoveReconfigurationCallback");
  auto it = std::find_if(w.callbacks.begin(), w.callbacks.end(), [&](const Callback& c) {
    // Function and user_info must both match, so one function can serve several owners and each
    // removes its own entry.
    return c.fn == callback && c.user_info == user_info;
  });
  if (it == w.callbacks.end()) return kCGErrorIllegalArgument;
  w.callbacks.erase(it);
  return kCGErrorSuccess;
}

/*
 * Serves the CoreFoundation calls from in-process state: reference-counted objects, interned
 * constant strings, the sources on one main run loop, and a virtual clock that advance_clock_ms
 * moves. An object starts with one reference and counts as live until its destructor or
 * make_constant takes it off the count. One mutex guards the source set and the string table,
 * while the live count and the clock are atomics. Adding a source gives the run loop a reference
 * of its own, and removing the source gives that reference back.
 */
#include "libs/macplat/src/core_foundation.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "libs/macplat/src/cf_object.h"
#include "libs/macplat/testing/cf_model.h"

namespace macplat::model {
namespace {

// Allocated once and never freed, so objects made or released during static initialization or
// teardown still find a valid counter.
std::atomic<long>& live_count() {
  static auto& n = *new std::atomic<long>(0);
  return n;
}

struct RunLoopState {
  std::mutex mu;
  std::multiset<const __CFRunLoopSource*> common_sources;
  std::map<std::string, CFStringRef> constants;
};

RunLoopState& state() {
  static auto& s = *new RunLoopState;
  return s;
}

// The virtual clock, in milliseconds since the model's epoch.
std::atomic<uint64_t>& clock_ms() {
  static auto& ms = *new std::atomic<uint64_t>(0);
  return ms;
}

// 2026-01-01 00:00:00 UTC in seconds of absolute time.
constexpr double kEpochSeconds = 788918400.0;

__CFRunLoop& main_run_loop() {
  static auto& rl = *[] {
    auto* r = new __CFRunLoop;
    r->make_constant();
    return r;
  }();
  return rl;
}

}  // namespace

CfObject::CfObject() { live_count().fetch_add(1, std::memory_order_relaxed); }
CfObject::~CfObject() {
  if (!constant_) live_count().fetch_sub(1, std::memory_order_relaxed);
}

void CfObject::release() {
  if (constant_) return;
  // Acquire-release order lets the thread that runs the destructor see what other holders wrote
  // before they let go.
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

// The early return keeps a second call from subtracting twice. The flag is a plain bool read
// without a lock, so set it before other threads can reach the object.
void CfObject::make_constant() {
  if (constant_) return;
  constant_ = true;
  live_count().fetch_sub(1, std::memory_order_relaxed);
}

long live_cf_objects() { return live_count().load(); }

uint64_t now_ms() { return clock_ms().load(); }
void advance_clock_ms(uint64_t ms) { clock_ms().fetch_add(ms); }

bool source_on_main_run_loop(const __CFRunLoopSource* source) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.common_sources.count(source) != 0;
}

bool port_on_main_run_loop(CFMachPortRef port) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  // Reading src->port is valid here because the run loop's reference keeps each source in the set
  // alive; removal erases the entry before releasing it.
  for (const auto* src : s.common_sources)
    if (src->port == port) return true;
  return false;
}

size_t main_run_loop_source_count() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.common_sources.size();
}

CFUUIDRef make_uuid(const std::string& text) {
  auto* u = new __CFUUID;
  u->text = text;
  return u;
}

CFStringRef make_string(const std::string& bytes) {
  auto* str = new __CFString;
  str->bytes = bytes;
  return str;
}

}  // namespace macplat::model

using macplat::model::CfObject;

const CFAllocatorRef kCFAllocatorDefault = nullptr;
const CFRunLoopMode kCFRunLoopCommonModes = CFSTR("kCFRunLoopCommonModes");

CFTypeRef CFRetain(CFTypeRef cf) {
  const_cast<CfObject*>(static_cast<const CfObject*>(cf))->retain();
  return cf;
}

void CFRelease(CFTypeRef cf) { const_cast<CfObject*>(static_cast<const CfObject*>(cf))->release(); }

// Equal texts give the same pointer, which is why run-loop modes can be compared by address with
// kCFRunLoopCommonModes.
CFStringRef __CFStringMakeConstantString(const char* c_str) {
  auto& s = macplat::model::state();
  std::lock_guard lock(s.mu);
  auto [it, fresh] = s.constants.try_emplace(c_str, nullptr);
  if (fresh) {
    auto* str = new __CFString;
    str->bytes = c_str;
    str->make_constant();
    it->second = str;
  }
  return it->second;
}

CFStringRef CFUUIDCreateString(CFAllocatorRef, CFUUIDRef uuid) {
  if (uuid == nullptr) return nullptr;
  return macplat::model::make_string(uuid->text);
}

Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex buffer_size,
                           CFStringEncoding encoding) {
  if (string == nullptr || buffer == nullptr || encoding != kCFStringEncodingUTF8) return false;
  const std::string& b = string->bytes;
  // The terminating zero needs room too: "abc" fits a buffer_size of 4, while 3 returns false and
  // leaves the buffer untouched.
  if (buffer_size <= 0 || b.size() + 1 > static_cast<size_t>(buffer_size)) return false;
  std::memcpy(buffer, b.data(), b.size());
  buffer[b.size()] = '\0';
  return true;
}

CFAbsoluteTime CFAbsoluteTimeGetCurrent(void) {
  // Half a millisecond past the virtual millisecond, so that a caller's
  // truncation to whole milliseconds gives exactly the virtual reading.
  return macplat::model::kEpochSeconds + static_cast<double>(macplat::model::now_ms()) / 1000.0 +
         0.0005;
}

CFRunLoopRef CFRunLoopGetMain(void) { return &macplat::model::main_run_loop(); }

CFRunLoopSourceRef CFMachPortCreateRunLoopSource(CFAllocatorRef, CFMachPortRef port, CFIndex) {
  if (port == nullptr) return nullptr;
  return new __CFRunLoopSource(port);
}

void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode) {
  if (rl != &macplat::model::main_run_loop() || source == nullptr || mode != kCFRunLoopCommonModes)
    return;
  auto& s = macplat::model::state();
  std::lock_guard lock(s.mu);
  // A source already present is neither inserted nor retained again, so one removal undoes
  // repeated adds.
  if (s.common_sources.count(source) == 0) {
    source->retain();  // the run loop holds the source while it is added
    s.common_sources.insert(source);
  }
}

void CFRunLoopRemoveSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode) {
  if (rl != &macplat::model::main_run_loop() || source == nullptr || mode != kCFRunLoopCommonModes)
    return;
  auto& s = macplat::model::state();
  bool removed = false;
  {
    std::lock_guard lock(s.mu);
    auto it = s.common_sources.find(source);
    if (it != s.common_sources.end()) {
      s.common_sources.erase(it);
      removed = true;
    }
  }
  // This may drop the last reference and run the destructors of the source and its port, so it
  // happens after the lock is gone.
  if (removed) source->release();
}

// On Linux the first thread's id equals the process id, and other threads have different ids.
int pthread_main_np(void) { return syscall(SYS_gettid) == getpid() ? 1 : 0; }

/*
 * An in-process model of the Objective-C runtime calls, driven by test controls. Lookups hand out
 * class and selector objects that live as long as the process, and the msg_send functions compare
 * the receiver's class and the selector's name with the few pairs they know. A known pair answers
 * from, or records into, one shared state guarded by a mutex; any other pair raises. Raising is a
 * C++ throw of PlatformException, which call_catching turns into false and a message. The control
 * functions set the answers, counters and planned exceptions in that same state.
 */
#include "libs/macplat/src/objc_runtime.h"

#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "libs/macplat/src/core_foundation.h"
#include "libs/macplat/src/input_model_internal.h"
#include "libs/macplat/testing/input_model.h"

struct objc_selector {
  std::string name;
};

namespace macplat::model {
namespace {

// What a raised platform exception looks like inside the model.
struct PlatformException : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Classes and instances are separate types so that dynamic_cast on a receiver tells a class
// message from an instance message.
struct ModelClass : objc_class {
  explicit ModelClass(std::string n) : name(std::move(n)) {}
  std::string name;
};

struct ModelInstance : objc_object {
  explicit ModelInstance(std::string c) : class_name(std::move(c)) {}
  std::string class_name;
};

struct RuntimeWorld {
  std::mutex mu;
  std::map<std::string, ModelClass*> classes;  // never freed
  std::map<std::string, objc_selector*> selectors;
  // Names that objc_getClass reports as not loaded, even though the model knows them.
  std::set<std::string> absent;
  double double_click_interval = 0.5;
  // An empty name means no exception is planned; the reason alone has no effect.
  std::string raise_name;
  std::string raise_reason;
  int double_click_calls = 0;
  ModelInstance* shared_application = nullptr;  // never freed
  int terminate_requests = 0;
  std::string terminate_raise_name;
  std::string terminate_raise_reason;
};

// Allocated once and never destroyed, so the state stays usable while other static objects are
// torn down at exit.
RuntimeWorld& rworld() {
  static auto& w = *new RuntimeWorld;
  return w;
}

// The caller must hold w.mu, since this may insert into the map. The same name gives the same
// pointer each time.
ModelClass* class_named(RuntimeWorld& w, const std::string& name) {
  auto it = w.classes.find(name);
  if (it == w.classes.end()) it = w.classes.emplace(name, new ModelClass(name)).first;
  return it->second;
}

[[noreturn]] void raise(const std::string& name, const std::string& reason) {
  throw PlatformException(name + ": " + reason);
}

// Builds the message in the platform's form: "-[NSApplication foo]: unrecognized selector sent to
// instance" for an instance, "+[NSEvent foo]: ..." for a class. A receiver that is neither is
// shown as "?".
[[noreturn]] void unrecognized(id receiver, SEL op) {
  auto* cls = dynamic_cast<ModelClass*>(receiver);
  if (auto* obj = dynamic_cast<ModelInstance*>(receiver))
    raise("NSInvalidArgumentException", "-[" + obj->class_name + " " +
                                            (op ? op->name : std::string("(null)")) +
                                            "]: unrecognized selector sent to instance");
  raise("NSInvalidArgumentException", "+[" + (cls ? cls->name : std::string("?")) + " " +
                                          (op ? op->name : std::string("(null)")) +
                                          "]: unrecognized selector sent to class");
}

}  // namespace

// Classes, selectors and the shared application are left alone, because callers may still hold
// pointers to them from before the reset.
void reset_objc_runtime() {
  auto& w = rworld();
  std::lock_guard lock(w.mu);
  w.absent.clear();
  w.double_click_interval = 0.5;
  w.raise_name.clear();
  w.raise_reason.clear();
  w.double_click_calls = 0;
  w.terminate_requests = 0;
  w.terminate_raise_name.clear();
  w.terminate_raise_reason.clear();
}

void set_class_present(const std::string& name, bool present) {
  auto& w = rworld();
  std::lock_guard lock(w.mu);
  if (present)
    w.absent.erase(name);
  else
    w.absent.insert(name);
}

void set_double_click_interval(double seconds) {
  auto& w = rworld();
  std::lock_guard lock(w.mu);
  w.double_click_interval = seconds;
}

// The exception stays planned for every later call until it is reset or replaced by an empty name.
void raise_in_double_click_interval(const std::string& name, const std::string& reason) {
  auto& w = rworld();
  std::lock_guard lock(w.mu);
  w.raise_name = name;
  w.raise_reason = reason;
}

int double_click_interval_calls() {
  auto& w = rworld();
  std::lock_guard lock(w.mu);
  return w.double_click_calls;
}

int terminate_requests() {
  auto& w = rworld();
  std::lock_guard lock(w.mu);
  return w.terminate_requests;
}

void raise_in_terminate(const std::string& name, const std::string& reason) {
  auto& w = rworld();
  std::lock_guard lock(w.mu);
  w.terminate_raise_name = name;
  w.terminate_raise_reason = reason;
}

}  // namespace macplat::model

using namespace macplat::model;

// A name must be in the known set and not marked absent. Marking a class absent affects later
// lookups, while pointers already handed out keep working.
Class objc_getClass(const char* name) {
  if (name == nullptr) return nullptr;
  static const std::set<std::string> known = {"NSEvent", "NSThread", "NSApplication"};
  auto& w = rworld();
  std::lock_guard lock(w.mu);
  if (!known.count(name) || w.absent.count(name)) return nullptr;
  return class_named(w, name);
}

// Any name is accepted and interned here; whether a receiver understands it is decided when the
// message is sent.
SEL sel_registerName(const char* name) {
  auto& w = rworld();
  std::lock_guard lock(w.mu);
  auto it = w.selectors.find(name);
  if (it == w.selectors.end()) it = w.selectors.emplace(name, new objc_selector{name}).first;
  return it->second;
}

namespace macplat {

double msg_send_double(id receiver, SEL op) {
  auto* cls = dynamic_cast<ModelClass*>(receiver);
  if (cls && cls->name == "NSEvent" && op && op->name == "doubleClickInterval") {
    auto& w = rworld();
    std::unique_lock lock(w.mu);
    // Counted before the planned exception is checked, so a call that raises is counted too.
    ++w.double_click_calls;
    if (!w.raise_name.empty()) {
      // Name and reason are copied while the lock is held, since another thread may change them
      // once it is released for the throw.
      const std::string name = w.raise_name, reason = w.raise_reason;
      lock.unlock();
      raise(name, reason);
    }
    return w.double_click_interval;
  }
  unrecognized(receiver, op);
}

bool msg_send_bool(id receiver, SEL op) {
  auto* cls = dynamic_cast<ModelClass*>(receiver);
  if (cls && cls->name == "NSThread" && op && op->name == "isMainThread")
    return pthread_main_np() != 0;
  unrecognized(receiver, op);
}

id msg_send_id(id receiver, SEL op) {
  auto* cls = dynamic_cast<ModelClass*>(receiver);
  if (cls && cls->name == "NSApplication" && op && op->name == "sharedApplication") {
    auto& w = rworld();
    std::lock_guard lock(w.mu);
    // Created on the first request and reused afterwards, so callers get the same object each
    // time.
    if (!w.shared_application) w.shared_application = new ModelInstance("NSApplication");
    return w.shared_application;
  }
  unrecognized(receiver, op);
}

// `terminate:` is understood by the instance from sharedApplication, not by the class; sent to the
// class object it raises as unrecognized. The request is counted even when a planned exception
// follows.
void msg_send_void_id(id receiver, SEL op, id /*argument*/) {
  auto* obj = dynamic_cast<ModelInstance*>(receiver);
  if (obj && obj->class_name == "NSApplication" && op && op->name == "terminate:") {
    auto& w = rworld();
    std::unique_lock lock(w.mu);
    ++w.terminate_requests;
    if (!w.terminate_raise_name.empty()) {
      const std::string name = w.terminate_raise_name, reason = w.terminate_raise_reason;
      lock.unlock();
      raise(name, reason);
    }
    return;
  }
  unrecognized(receiver, op);
}

// Catches PlatformException alone; any other C++ exception from fn passes through to the caller.
// `what` may be null when the text is not wanted.
bool call_catching(void (*fn)(void*), void* context, std::string* what) {
  try {
    fn(context);
    return true;
  } catch (const PlatformException& e) {
    if (what) *what = e.what();
    return false;
  }
}

}  // namespace macplat

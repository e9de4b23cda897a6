// Inside the model: the reference-counted object behind every CF reference.
// Not part of the platform surface; only model sources include it.
#pragma once

#include <atomic>
#include <string>

#include "libs/macplat/src/core_foundation.h"

namespace macplat::model {

class CfObject {
 public:
  CfObject();
  virtual ~CfObject();
  CfObject(const CfObject&) = delete;
  CfObject& operator=(const CfObject&) = delete;

  void retain() { refs_.fetch_add(1, std::memory_order_relaxed); }
  // Deletes the object when the last reference goes.
  void release();
  // Makes this a constant object: retain and release are ignored, it is never
  // freed and it is not counted as live.
  void make_constant();
  bool constant() const { return constant_; }

 private:
  std::atomic<long> refs_{1};
  bool constant_ = false;
};

// New owned objects (one reference, the caller's).
CFUUIDRef make_uuid(const std::string& text);
CFStringRef make_string(const std::string& bytes);

}  // namespace macplat::model

struct __CFString : macplat::model::CfObject {
  std::string bytes;  // may hold any bytes, valid UTF-8 or not
};

struct __CFUUID : macplat::model::CfObject {
  std::string text;
};

// A port; the event-tap model derives its taps from it.
struct __CFMachPort : macplat::model::CfObject {};

// A run-loop source holds a reference to its port.
struct __CFRunLoopSource : macplat::model::CfObject {
  explicit __CFRunLoopSource(CFMachPortRef p) : port(p) { port->retain(); }
  ~__CFRunLoopSource() override { port->release(); }
  CFMachPortRef port;
};

struct __CFRunLoop : macplat::model::CfObject {};

// The object-runtime calls the desktop features make, by the platform's own
// names, and two project helpers for what C++ cannot write directly: a message
// send to a method without arguments (what a cast of objc_msgSend does) and
// the catching of platform exceptions (what @try/@catch does). On Linux the
// model knows the classes NSEvent (doubleClickInterval) and NSThread
// (isMainThread) and NSApplication (sharedApplication, and terminate: on the
// shared object, which the model records instead of ending the process); an
// unknown selector raises NSInvalidArgumentException.
#pragma once

#include <string>

struct objc_object {
  virtual ~objc_object() = default;
};
struct objc_class : objc_object {};
struct objc_selector;
using id = objc_object*;
using Class = objc_class*;
using SEL = objc_selector*;

// Null when no class of that name is loaded.
Class objc_getClass(const char* name);
// The same selector for the same name, for the life of the process.
SEL sel_registerName(const char* name);

namespace macplat {

// Sends `op`, a method without arguments answering a double (a BOOL), to `receiver`.
double msg_send_double(id receiver, SEL op);
bool msg_send_bool(id receiver, SEL op);
// Sends `op`, a method without arguments answering an object.
id msg_send_id(id receiver, SEL op);
// Sends `op`, a method taking one object and answering nothing.
void msg_send_void_id(id receiver, SEL op, id argument);

// Runs fn(context). When a platform exception escapes it, returns false with
// `*what` set to the exception's name, ": " and its reason; true otherwise.
bool call_catching(void (*fn)(void*), void* context, std::string* what);

}  // namespace macplat

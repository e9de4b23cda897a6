// The main dispatch queue, by the platform's own names (the function forms,
// which take a context pointer in place of a block). Jobs run one after another
// on the main thread, in the order they were queued. On Linux the model's main
// thread is the process's first thread, and the queue only moves when that
// thread pumps it (a test, through the model's control header).
#pragma once

#include <cstdint>

struct dispatch_object_s {
  virtual ~dispatch_object_s() = default;
};
struct dispatch_queue_s : dispatch_object_s {};
using dispatch_object_t = dispatch_object_s*;
using dispatch_queue_t = dispatch_queue_s*;
using dispatch_function_t = void (*)(void*);
using dispatch_time_t = uint64_t;

inline constexpr dispatch_time_t DISPATCH_TIME_NOW = 0;
inline constexpr dispatch_time_t DISPATCH_TIME_FOREVER = ~0ull;

dispatch_queue_t dispatch_get_main_queue(void);
void dispatch_retain(dispatch_object_t object);
void dispatch_release(dispatch_object_t object);
// Queues work(context) and returns at once.
void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work);
// Queues work(context) and waits until it has run. Called on the main thread
// for the main queue it deadlocks; the model aborts instead.
void dispatch_sync_f(dispatch_queue_t queue, void* context, dispatch_function_t work);
// Queues work(context) once `when` has come.
void dispatch_after_f(dispatch_time_t when, dispatch_queue_t queue, void* context,
                      dispatch_function_t work);
// `delta_ns` nanoseconds after `when` (DISPATCH_TIME_NOW: now).
dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta_ns);

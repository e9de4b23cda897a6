/*
 * Models the main dispatch queue as one mutex-guarded list of jobs that moves when the main thread
 * calls a pump function. The async, sync and after calls append jobs from their callers' threads;
 * pump_main_queue takes out those that are due by the virtual clock and runs them one at a time. A
 * synchronous caller sleeps on the shared condition variable until the pump marks its job done, so
 * another thread must be pumping. Misuse of the queue ends the process with a message.
 */
#include "libs/macplat/src/dispatch.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <mutex>
#include <thread>

#include "libs/macplat/src/core_foundation.h"
#include "libs/macplat/src/input_model_internal.h"
#include "libs/macplat/testing/cf_model.h"
#include "libs/macplat/testing/input_model.h"

namespace macplat::model {
namespace {

// Dispatch time never reads 0 (DISPATCH_TIME_NOW).
constexpr uint64_t kDispatchEpochNs = 1'000'000'000;

// At clock reading 0 this gives 1'000'000'000, and at 5 ms 1'005'000'000.
uint64_t dispatch_now() { return kDispatchEpochNs + now_ms() * 1'000'000; }

struct Job {
  // Dispatch time in nanoseconds; 0 is due at once.
  uint64_t due;
  void* context;
  dispatch_function_t work;
  bool* done;  // set for a synchronous caller waiting on `cv`
};

struct QueueWorld {
  std::mutex mu;
  std::condition_variable cv;
  std::list<Job> jobs;
  int retains = 0;
};

QueueWorld& qworld() {
  static auto& w = *new QueueWorld;
  return w;
}

[[noreturn]] void contract_abort(const char* what) {
  std::fprintf(stderr, "platform model: %s\n", what);
  std::abort();
}

void enqueue(Job job) {
  auto& w = qworld();
  std::lock_guard lock(w.mu);
  w.jobs.push_back(job);
}

}  // namespace

// Waiting jobs are dropped without being run.
void reset_dispatch() {
  auto& w = qworld();
  std::lock_guard lock(w.mu);
  w.jobs.clear();
  w.retains = 0;
}

size_t pump_main_queue(size_t max_jobs) {
  if (!pthread_main_np()) contract_abort("the main queue pumped off the main thread");
  auto& w = qworld();
  size_t ran = 0;
  while (ran < max_jobs) {
    Job job;
    {
      std::lock_guard lock(w.mu);
      const uint64_t now = dispatch_now();
      // Takes the first due job in queue order, not the one with the earliest due time. A delayed
      // job that is not yet due is passed over and does not hold up those behind it.
      auto it = w.jobs.begin();
      while (it != w.jobs.end() && it->due > now) ++it;
      if (it == w.jobs.end()) return ran;
      job = *it;
      w.jobs.erase(it);
    }
    // Runs without the lock, so the job may queue more work; the loop picks that up in the same
    // call if it is due and max_jobs allows.
    job.work(job.context);
    ++ran;
    if (job.done) {
      // The flag lives on the waiting caller's stack. Setting it under the lock keeps that caller
      // from returning before this write is finished.
      std::lock_guard lock(w.mu);
      *job.done = true;
      w.cv.notify_all();
    }
  }
  return ran;
}

size_t main_queue_pending() {
  auto& w = qworld();
  std::lock_guard lock(w.mu);
  return w.jobs.size();
}

// The timeout runs on the real clock, and waiting does not move the virtual one. The queue is
// pumped and done() asked at least once, even with a zero timeout.
bool pump_main_queue_until(const std::function<bool()>& done,
                           std::chrono::milliseconds wall_timeout) {
  const auto deadline = std::chrono::steady_clock::now() + wall_timeout;
  for (;;) {
    pump_main_queue();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Retains minus releases of the main queue, so 0 means they balance.
int main_queue_retains() {
  auto& w = qworld();
  std::lock_guard lock(w.mu);
  return w.retains;
}

}  // namespace macplat::model

using namespace macplat::model;

dispatch_queue_t dispatch_get_main_queue(void) {
  static auto* q = new dispatch_queue_s;
  return q;
}

void dispatch_retain(dispatch_object_t object) {
  if (object != dispatch_get_main_queue()) return;
  auto& w = qworld();
  std::lock_guard lock(w.mu);
  ++w.retains;
}

// The main queue is never freed.
void dispatch_release(dispatch_object_t object) {
  if (object != dispatch_get_main_queue()) return;
  auto& w = qworld();
  std::lock_guard lock(w.mu);
  --w.retains;
}

void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work) {
  if (queue != dispatch_get_main_queue() || work == nullptr)
    contract_abort("dispatch_async_f: not the main queue");
  enqueue({0, context, work, nullptr});
}

void dispatch_sync_f(dispatch_queue_t queue, void* context, dispatch_function_t work) {
  if (queue != dispatch_get_main_queue() || work == nullptr)
    contract_abort("dispatch_sync_f: not the main queue");
  if (pthread_main_np()) contract_abort("dispatch_sync_f: deadlock on the main queue");
  bool done = false;
  auto& w = qworld();
  std::unique_lock lock(w.mu);
  w.jobs.push_back({0, context, work, &done});
  w.cv.wait(lock, [&] { return done; });
}

void dispatch_after_f(dispatch_time_t when, dispatch_queue_t queue, void* context,
                      dispatch_function_t work) {
  if (queue != dispatch_get_main_queue() || work == nullptr)
    contract_abort("dispatch_after_f: not the main queue");
  if (when == DISPATCH_TIME_FOREVER) return;
  enqueue({when, context, work, nullptr});
}

dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta_ns) {
  const uint64_t base = when == DISPATCH_TIME_NOW ? dispatch_now() : when;
  if (delta_ns < 0) {
    // Negates without overflow even for the smallest int64_t: -5 becomes 4, then 5.
    const uint64_t back = static_cast<uint64_t>(-(delta_ns + 1)) + 1;
    // Stops at 1, because 0 would be read as DISPATCH_TIME_NOW.
    return back >= base ? 1 : base - back;
  }
  return base + static_cast<uint64_t>(delta_ns);
}

// Shared test set-up for privacy mode: a fresh HOME, a fresh display, tap and
// system-log model, and privacy mode left off with the main queue drained at
// the end of each test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "libs/macplat/testing/cf_model.h"
#include "libs/macplat/testing/display_model.h"
#include "libs/macplat/testing/event_tap_model.h"
#include "libs/macplat/testing/input_model.h"
#include "libs/macplat/testing/system_log_model.h"
#include "src/platform/privacy_mode_mac.h"

namespace libtessarel::testing {

namespace model = macplat::model;

// Moves the virtual clock one millisecond at a time, running the main-queue
// jobs that come due at each step, so that each job sees its own due time.
inline void advance_main_clock_ms(uint64_t ms) {
  model::pump_main_queue();
  for (uint64_t i = 0; i < ms; ++i) {
    model::advance_clock_ms(1);
    model::pump_main_queue();
  }
}

// Main-queue jobs waiting, due or not (after a pump: the scheduled ones).
inline size_t main_queue_pending() { return model::main_queue_pending(); }

// Runs the main queue until nothing is left, moving the clock as needed.
inline void run_main_until_idle() {
  model::pump_main_queue();
  for (int i = 0; i < 600000 && model::main_queue_pending() > 0; ++i) advance_main_clock_ms(1);
}

class PrivacyFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/privacy-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    ::setenv("HOME", home_.c_str(), 1);
    settle();
    model::reset_displays();
    model::reset_taps();
    model::clear_system_log();
    model::reset_input_model();
    cf_baseline_ = model::live_cf_objects();
  }

  void TearDown() override {
    platform::privacy_mode_mac::MacSetPrivacyMode(false);
    settle();
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  // Runs every queued and scheduled main-queue job, moving the virtual clock
  // a millisecond at a time while only future jobs are left.
  static void settle() { run_main_until_idle(); }

  static model::DisplaySpec display(CGDirectDisplayID id, std::string uuid,
                                    uint32_t capacity = 256) {
    model::DisplaySpec d;
    d.id = id;
    d.uuid = std::move(uuid);
    d.capacity = capacity;
    d.samples = capacity == 0 ? 256 : capacity;
    return d;
  }

  static std::vector<std::string> log() { return model::system_log_lines(); }
  static bool logged(const std::string& line) {
    auto l = log();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  static int count_logged(const std::string& line) {
    auto l = log();
    return static_cast<int>(std::count(l.begin(), l.end(), line));
  }
  static int count_calls(const std::string& name) {
    auto l = model::display_call_log();
    return static_cast<int>(std::count(l.begin(), l.end(), name));
  }
  // Nothing of privacy mode is left behind on the platform.
  void expect_all_undone() const {
    EXPECT_EQ(model::live_taps(), 0u);
    EXPECT_EQ(model::callbacks_registered(), 0);
    EXPECT_EQ(model::main_run_loop_source_count(), 0u);
    EXPECT_EQ(model::live_cf_objects(), cf_baseline_);
  }

  // Runs `work` on another thread (standing for the IPC handler's) while this,
  // the main thread, serves the main queue. With `queued_first`, the main queue
  // is served only once that many jobs wait in it, so that a worker that holds
  // a lock while it waits for the main thread meets the jobs queued before it.
  // A deadlock ends the test process: the blocked threads cannot be joined.
  static void run_off_main(const std::function<void()>& work, size_t queued_first = 0) {
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!done.load()) {
        if (std::chrono::steady_clock::now() > deadline) {
          std::fprintf(stderr, "deadlock: a caller off the main thread never finished\n");
          std::_Exit(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    std::thread worker([&] {
      work();
      done = true;
    });
    while (!done.load() && model::main_queue_pending() < queued_first)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    model::pump_main_queue_until([&] { return done.load(); }, std::chrono::milliseconds(10000));
    worker.join();
    watchdog.join();
  }

  std::string home_;
  long cf_baseline_ = 0;
};

}  // namespace libtessarel::testing

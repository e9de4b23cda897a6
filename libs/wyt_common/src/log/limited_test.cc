#include "libs/wyt_common/src/log/limited.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wyt_common::log {
namespace {

using Clock = RecordLimiter::Clock;
using std::chrono::milliseconds;
using ::testing::ElementsAre;

// One record of the kind at each offset from a start (in milliseconds):
// nothing where it is suppressed, else the count it reports.
std::vector<std::optional<uint64_t>> admitted(RecordLimiter& limiter,
                                              const std::vector<int64_t>& at_ms) {
  const Clock::time_point start = Clock::now();
  std::vector<std::optional<uint64_t>> out;
  for (int64_t ms : at_ms) out.push_back(limiter.admit(start + milliseconds(ms)));
  return out;
}

TEST(RecordLimiter, OnePerFiveWholeSecondsAndTheCountGoesWithTheNext) {
  CaptureLogger capture;
  RecordLimiter limiter;
  const std::optional<uint64_t> none;
  // Whole seconds count: 4.999 s after the last written one is still inside.
  EXPECT_THAT(admitted(limiter, {0, 1, 2000, 4999, 5000, 5001, 9999, 10000, 60000}),
              ElementsAre(0u, none, none, none, 3u, none, none, 2u, 0u));
}

// A reading before the last written one (never from a monotonic clock) stays
// inside the window rather than opening a new one.
TEST(RecordLimiter, AnEarlierReadingIsSuppressed) {
  CaptureLogger capture;
  RecordLimiter limiter;
  const Clock::time_point now = Clock::now();
  ASSERT_EQ(limiter.admit(now), 0u);
  EXPECT_EQ(limiter.admit(now - milliseconds(10000)), std::nullopt);
  EXPECT_EQ(limiter.admit(now + milliseconds(5000)), 1u);
}

// A logger installed later has seen nothing: the next record of each kind goes
// to it at once, with the count of those its predecessor did not get.
TEST(RecordLimiter, ANewLoggerGetsTheNextRecordAtOnce) {
  RecordLimiter limiter;
  const Clock::time_point now = Clock::now();
  {
    CaptureLogger first;
    ASSERT_EQ(limiter.admit(now), 0u);
    ASSERT_EQ(limiter.admit(now), std::nullopt);
  }
  CaptureLogger second;
  EXPECT_EQ(limiter.admit(now), 1u);
  EXPECT_EQ(limiter.admit(now), std::nullopt);
}

void limited_warn(int i) { LOG_WARN_LIMITED("libtessarel::ipc", "refused {}", i); }
void other_warn() { LOG_WARN_LIMITED("libtessarel::ipc", "another kind"); }

// Each call site is a kind of its own, and a flood of one never hides another.
TEST(RecordLimiter, EachCallSiteHasItsOwnWindow) {
  CaptureLogger capture;
  for (int i = 0; i < 1000; ++i) limited_warn(i);
  other_warn();
  other_warn();
  EXPECT_THAT(capture.messages(), ElementsAre("refused 0", "another kind"));
}

void limited_debug() { LOG_DEBUG_LIMITED("libtessarel::ipc", "debug kind"); }

// Records of a disabled level are not counted: the next enabled one reports
// only what was suppressed while it was enabled.
TEST(RecordLimiter, ADisabledLevelIsNotCounted) {
  {
    CaptureLogger warn_only(Level::Warn);
    for (int i = 0; i < 10; ++i) limited_debug();
    EXPECT_TRUE(warn_only.messages().empty());
  }
  CaptureLogger all;
  limited_debug();
  limited_debug();
  EXPECT_THAT(all.messages(), ElementsAre("debug kind"));
}

// Threads that log the same kind at once: one record is written and every
// other one is counted exactly once.
TEST(RecordLimiter, ConcurrentRecordsAreEachWrittenOrCounted) {
  CaptureLogger capture;
  RecordLimiter limiter;
  const Clock::time_point now = Clock::now();
  std::atomic<int> written{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i)
        if (limiter.admit(now)) ++written;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(written.load(), 1);
  EXPECT_EQ(limiter.admit(now + milliseconds(5000)), 3999u);
}

// Each key has its own window; keys past the first kMaxKeys share one, so a
// key that varies with every record is limited all the same.
TEST(RecordLimiter, KeysHaveWindowsOfTheirOwnUpToTheLimit) {
  CaptureLogger capture;
  KeyedRecordLimiter limiter;
  const Clock::time_point now = Clock::now();
  EXPECT_EQ(limiter.admit("a", now), 0u);
  EXPECT_EQ(limiter.admit("b", now), 0u);
  EXPECT_EQ(limiter.admit("a", now), std::nullopt);
  EXPECT_EQ(limiter.admit("a", now + milliseconds(5000)), 1u);
  for (size_t i = 2; i < KeyedRecordLimiter::kMaxKeys; ++i)
    EXPECT_EQ(limiter.admit("k" + std::to_string(i), now), 0u) << i;
  int written = 0;
  for (int i = 0; i < 1000; ++i) written += limiter.admit("late" + std::to_string(i), now) ? 1 : 0;
  EXPECT_EQ(written, 1);
  EXPECT_EQ(limiter.admit("b", now), std::nullopt);
}

// Under a new logger, keys of the former one's records take no places: the
// first record of each new key has a window of its own again.
TEST(RecordLimiter, ANewLoggerGivesKeysTheirOwnWindowsAgain) {
  KeyedRecordLimiter limiter;
  const Clock::time_point now = Clock::now();
  {
    CaptureLogger first;
    for (size_t i = 0; i < KeyedRecordLimiter::kMaxKeys + 4; ++i)
      limiter.admit("old" + std::to_string(i), now);
  }
  CaptureLogger second;
  EXPECT_EQ(limiter.admit("new-a", now), 0u);
  EXPECT_EQ(limiter.admit("new-b", now), 0u);
  EXPECT_EQ(limiter.admit("new-a", now), std::nullopt);
}

void load_failure(const std::string& path) {
  LOG_ERROR_LIMITED_BY(path, "wyt_common::config", "Failed to load config '{}'", path);
}

TEST(RecordLimiter, AKeyedCallSiteWritesOnceForEachKey) {
  CaptureLogger capture;
  for (int i = 0; i < 100; ++i) {
    load_failure("/x/one.toml");
    load_failure("/x/two.toml");
  }
  EXPECT_THAT(capture.messages(), ElementsAre("Failed to load config '/x/one.toml'",
                                              "Failed to load config '/x/two.toml'"));
}

TEST(RecordLimiter, SuffixText) {
  EXPECT_EQ(suppressed_suffix(0), "");
  EXPECT_EQ(suppressed_suffix(9), " (suppressed 9 similar events)");
}

}  // namespace
}  // namespace wyt_common::log

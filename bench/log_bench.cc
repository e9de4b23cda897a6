// What a record costs the thread that logs it: one dropped by the maximum level
// (beside a bare atomic load, its floor), and one written to the file directly
// (beside a plain write(2) of the same line, its floor).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "libs/wyt_common/src/log/log.h"
#include "libs/wyt_common/src/log/logger.h"

namespace {

namespace log = wyt_common::log;

// mkdtemp fills in the X's in place, so the template has to be a writable array; the returned
// string is a copy that outlives it.
std::string temp_dir() {
  char tmpl[] = "/tmp/log_bench.XXXXXX";
  return mkdtemp(tmpl) ? tmpl : "/tmp";
}

// At 4, the peer's test against 5 is false, the same outcome as for a record that gets dropped.
std::atomic<int> g_level{4};

void BM_AtomicLoadPeer(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(g_level.load(std::memory_order_acquire) >= 5);
}
BENCHMARK(BM_AtomicLoadPeer);

void BM_DroppedTraceRecord(benchmark::State& state) {
  std::string dir = temp_dir();
  auto spec = log::LogSpec::parse(log::kDefaultLogSpec);
  {
    log::FileLogger logger(std::move(*spec), log::FileLoggerOptions{dir, "bench", false, {}, 31});
    // Debug as the maximum leaves Trace just outside it, so each LOG_TRACE in the loop is dropped.
    log::Logger* previous = log::set_logger(&logger, log::Level::Debug);
    int n = 0;
    for (auto _ : state) LOG_TRACE("libtessarel::ipc", "dropped {}", ++n);
    // The logger is a local of this block, so the global pointer must stop referring to it before
    // the block ends.
    log::set_logger(previous, log::Level::Off);
  }
  // Runs after the block, once the logger has been destroyed, so its directory is not removed
  // under it.
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DroppedTraceRecord);

void BM_RawWritePeer(benchmark::State& state) {
  std::string dir = temp_dir();
  int fd = open((dir + "/raw.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // Built before the loop, so the timing covers the write alone and no formatting.
  const std::string line =
      "[2026-12-21 12:00:00.000000 +00:00] INFO [src/ipc.cc:12] Username: root\n";
  for (auto _ : state) benchmark::DoNotOptimize(write(fd, line.data(), line.size()));
  close(fd);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RawWritePeer);

void BM_DirectInfoRecord(benchmark::State& state) {
  std::string dir = temp_dir();
  auto spec = log::LogSpec::parse(log::kDefaultLogSpec);
  {
    log::FileLogger logger(std::move(*spec), log::FileLoggerOptions{dir, "bench", false, {}, 31});
    log::Logger* previous = log::set_logger(&logger, log::Level::Debug);
    // Info lies within the Debug maximum, so this record passes the level check that stops the
    // trace one.
    for (auto _ : state) LOG_INFO("libtessarel::platform::macos", "Username: {}", "root");
    log::set_logger(previous, log::Level::Off);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DirectInfoRecord);

}  // namespace

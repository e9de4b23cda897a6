// The file logger behind the logging facade.
//
// It writes one line per record to `<directory>/<stem>_rCURRENT.log`, opening
// (and creating the directory of) the file at the first record written. When a
// record's local calendar day differs from the day the current file was begun,
// the file is closed and renamed `<stem>_r<YYYY-MM-DD_HH-MM-SS>.log` (the moment
// it was closed; ".1", ".2", ... before ".log" when that name is taken) and a new
// current file is begun. A current file left by an earlier run is appended to
// when it was last written today, and rotated under its modification time
// otherwise. A worker thread, started at the first opening, keeps the newest
// `keep_rotated` rotated files and removes older ones; files of other names are
// never touched.
//
// Failures to create, open, rename or write are reported on standard error (once
// until the next success); the record is lost and the caller never sees it.
// Logging never fails an operation.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "libs/wyt_common/src/base/unique_fd.h"
#include "libs/wyt_common/src/log/log.h"
#include "libs/wyt_common/src/log/log_levels.h"

namespace wyt_common::log {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// "[2026-12-21 14:03:05.123456 +02:00] INFO [src/x.cc:41] message\n", in local
// time; "<unnamed>" for a record without a source file.
std::string format_log_line(const Record& record, std::chrono::system_clock::time_point at);

// The local time `at` in the form of rotated file names, "%Y-%m-%d_%H-%M-%S".
std::string rotation_timestamp(std::chrono::system_clock::time_point at);

// The file stem of a program name: its last path component less the text from
// its last "." (a leading "." does not count). "/usr/bin/service" -> "service".
std::string program_stem(std::string_view invocation_name);

struct FileLoggerOptions {
  std::string directory;
  std::string stem;
  // false: each record is written on the logging thread before log() returns.
  // true: records go through a bounded queue to a writer thread.
  bool is_async = false;
  // The time of each record; the system clock when empty.
  Clock clock;
  size_t keep_rotated = 31;
};

class FileLogger : public Logger {
 public:
  FileLogger(LogSpec spec, FileLoggerOptions options);
  ~FileLogger() override;
  FileLogger(const FileLogger&) = delete;
  FileLogger& operator=(const FileLogger&) = delete;

  bool enabled(Level level, std::string_view target) const override;
  void log(const Record& record) override;
  // Waits until every queued record is written (there is no buffering in
  // direct mode).
  void flush() override;

  const LogSpec& spec() const { return spec_; }
  // The path of the file being written, `<directory>/<stem>_rCURRENT.log`.
  std::string current_path() const;
  bool file_open() const;
  // Stops the clean-up worker when the file is open. Records are still written.
  void stop_cleanup();
  // Blocks until the clean-up worker has handled every request made so far;
  // returns at once when no worker runs.
  void wait_cleanup_idle();

 private:
  void write_line(std::chrono::system_clock::time_point at, const std::string& line);
  bool open_locked(std::chrono::system_clock::time_point at);
  void rotate_locked(std::chrono::system_clock::time_point at);
  bool rename_current_locked(std::chrono::system_clock::time_point stamp);
  void report_locked(const std::string& what);
  void request_cleanup();
  void cleanup_worker();
  void cleanup_once();
  void async_writer();

  const LogSpec spec_;
  const FileLoggerOptions options_;

  mutable std::mutex file_mu_;
  UniqueFd fd_;
  int32_t file_day_ = 0;
  bool reported_ = false;
  bool opened_before_ = false;

  std::mutex cleanup_mu_;
  std::condition_variable cleanup_cv_;
  std::mutex join_mu_;  // guards cleanup_thread_ itself
  std::thread cleanup_thread_;
  bool cleanup_started_ = false;
  uint64_t cleanup_requested_ = 0;
  uint64_t cleanup_done_ = 0;
  bool cleanup_stop_ = false;

  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<std::pair<std::chrono::system_clock::time_point, std::string>> queue_;
  bool writer_busy_ = false;
  bool writer_stop_ = false;
  std::thread writer_thread_;
};

}  // namespace wyt_common::log

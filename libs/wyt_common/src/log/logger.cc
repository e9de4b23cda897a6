/*
 * Writes log records to a current file, renames that file when the local day changes, and removes
 * surplus renamed files on a worker thread. log() filters and formats a record on the calling
 * thread, then either writes it directly or queues it for the writer thread; both ways end in
 * write_line(), which rotates and opens the file as needed under file_mu_. Methods ending in
 * _locked expect the caller to hold that mutex. The queue and the clean-up state have their own
 * mutexes, so neither the queue nor a directory scan waits on a file write. A successful opening
 * is what asks for a clean-up pass.
 */
#include "libs/wyt_common/src/log/logger.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

#include "libs/wyt_common/src/base/errno_text.h"
#include "libs/wyt_common/src/base/make_dirs.h"
#include "libs/wyt_common/src/base/os.h"

namespace wyt_common::log {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

// The async writer holds at most this many records; loggers wait for room.
constexpr size_t kQueueLimit = 200;

std::tm local_tm(TimePoint at) {
  // Flooring here matches the floor format_log_line() uses for the microseconds, so seconds and
  // fraction belong to the same instant.
  std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(at));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

int32_t local_day(TimePoint at) {
  std::tm tm = local_tm(at);
  // Year and day of the year form one number that differs for every date: 21 December 2026 gives
  // 2026354, as tm_yday counts from 0.
  return (tm.tm_year + 1900) * 1000 + tm.tm_yday;
}

// "<stem>_r" + 19 timestamp characters + optional ".N" + ".log". Gives the
// sort key (timestamp, N) of a rotated file, or nothing for any other name.
std::optional<std::pair<std::string, uint64_t>> rotated_key(std::string_view stem,
                                                            std::string_view name) {
  std::string prefix = std::string(stem) + "_r";
  // The length test makes the substr calls below valid. It also keeps the current file out of the
  // clean-up, since "CURRENT.log" puts 11 characters after the prefix where at least 23 are
  // needed.
  if (name.size() < prefix.size() + 19 + 4 || name.substr(0, prefix.size()) != prefix ||
      name.substr(name.size() - 4) != ".log")
    return std::nullopt;
  std::string_view ts = name.substr(prefix.size(), 19);
  static constexpr std::string_view kShape = "dddd-dd-dd_dd-dd-dd";
  for (size_t i = 0; i < kShape.size(); ++i) {
    bool digit = ts[i] >= '0' && ts[i] <= '9';
    if (kShape[i] == 'd' ? !digit : ts[i] != kShape[i]) return std::nullopt;
  }
  std::string_view rest = name.substr(prefix.size() + 19, name.size() - prefix.size() - 19 - 4);
  uint64_t n = 0;
  if (!rest.empty()) {
    // At most nine digits may follow the dot, so `n` cannot overflow. A name without a number
    // keeps n = 0 and sorts before its ".1" twin.
    if (rest[0] != '.' || rest.size() < 2 || rest.size() > 10) return std::nullopt;
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
  }
  return std::make_pair(std::string(ts), n);
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

std::string format_log_line(const Record& r, TimePoint at) {
  std::tm tm = local_tm(at);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                    at - std::chrono::floor<std::chrono::seconds>(at))
                    .count();
  char stamp[64];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off before dividing, so hours and minutes both come out positive: an offset
  // of 19800 seconds prints as +05:30 and -10800 as -03:00.
  if (off < 0) off = -off;
  std::snprintf(stamp + n, sizeof stamp - n, ".%06lld %c%02ld:%02ld",
                static_cast<long long>(micros), sign, off / 3600, (off % 3600) / 60);
  std::string_view file = r.file.empty() ? std::string_view("<unnamed>") : r.file;
  std::string line;
  line.reserve(64 + file.size() + r.message.size());
  line += '[';
  line += stamp;
  line += "] ";
  line += level_name(r.level);
  line += " [";
  line += file;
  line += ':';
  line += std::to_string(r.line);
  line += "] ";
  line += r.message;
  line += '\n';
  return line;
}

std::string rotation_timestamp(TimePoint at) {
  std::tm tm = local_tm(at);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &tm);
  return buf;
}

std::string program_stem(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  // Without this, ".." would lose its last dot below and become ".".
  if (name == "." || name == "..") return std::string(name);
  if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0)
    name = name.substr(0, dot);
  return std::string(name);
}

FileLogger::FileLogger(LogSpec spec, FileLoggerOptions options)
    : spec_(std::move(spec)), options_(std::move(options)) {
  // The thread starts in the constructor body, when the members it uses are already initialized.
  if (options_.is_async) writer_thread_ = std::thread([this] { async_writer(); });
}

FileLogger::~FileLogger() {
  if (writer_thread_.joinable()) {
    {
      // The writer is stopped before the clean-up worker because draining the queue can still open
      // the file and start that worker. Setting the flag under the mutex keeps the writer from
      // missing the wake-up between its check and its sleep.
      std::lock_guard lock(queue_mu_);
      writer_stop_ = true;
    }
    queue_cv_.notify_all();
    writer_thread_.join();
  }
  {
    std::lock_guard lock(cleanup_mu_);
    cleanup_stop_ = true;
  }
  cleanup_cv_.notify_all();
  {
    std::lock_guard join_lock(join_mu_);
    if (cleanup_thread_.joinable()) cleanup_thread_.join();
  }
  std::lock_guard lock(file_mu_);
  fd_.reset();
}

bool FileLogger::enabled(Level level, std::string_view target) const {
  return spec_.enabled(level, target);
}

void FileLogger::log(const Record& record) {
  if (!spec_.enabled(record.level, record.target) || !spec_.matches(record.message)) return;
  // The time is taken before queueing, so a wait in the queue changes neither the printed stamp
  // nor the day that decides on rotation.
  TimePoint at = options_.clock ? options_.clock() : std::chrono::system_clock::now();
  std::string line = format_log_line(record, at);
  if (!options_.is_async) {
    write_line(at, line);
    return;
  }
  std::unique_lock lock(queue_mu_);
  // With 200 records queued the caller blocks here until the writer takes one out. When the logger
  // is stopping instead, the record is dropped.
  queue_cv_.wait(lock, [&] { return queue_.size() < kQueueLimit || writer_stop_; });
  if (writer_stop_) return;
  queue_.emplace_back(at, std::move(line));
  // Loggers waiting for room, flush() and the writer share this condition variable, so waking a
  // single waiter could wake the wrong one.
  queue_cv_.notify_all();
}

void FileLogger::flush() {
  if (!options_.is_async) return;
  std::unique_lock lock(queue_mu_);
  // An empty queue is not enough, since the last record may have been taken out but not yet
  // written; writer_busy_ covers that gap.
  queue_cv_.wait(lock, [&] { return (queue_.empty() && !writer_busy_) || writer_stop_; });
}

void FileLogger::async_writer() {
  os::name_current_thread("log_writer");
  std::unique_lock lock(queue_mu_);
  for (;;) {
    queue_cv_.wait(lock, [&] { return !queue_.empty() || writer_stop_; });
    // The test is on the queue and not on the stop flag, so records queued before a stop are still
    // written.
    if (queue_.empty()) return;
    auto [at, line] = std::move(queue_.front());
    queue_.pop_front();
    // Set under the same lock as the pop, so flush() cannot see an empty queue and an idle writer
    // while a line is in hand.
    writer_busy_ = true;
    queue_cv_.notify_all();
    // The file write runs without the queue lock, so loggers can go on queueing meanwhile.
    lock.unlock();
    write_line(at, line);
    lock.lock();
    writer_busy_ = false;
    queue_cv_.notify_all();
  }
}

std::string FileLogger::current_path() const {
  return join(options_.directory, options_.stem + "_rCURRENT.log");
}

bool FileLogger::file_open() const {
  std::lock_guard lock(file_mu_);
  return fd_.valid();
}

void FileLogger::write_line(TimePoint at, const std::string& line) {
  std::lock_guard lock(file_mu_);
  // Any different day rotates, an earlier one too. The rotation leaves `fd_` empty, which makes
  // the next line open the new file.
  if (fd_ && local_day(at) != file_day_) rotate_locked(at);
  if (!fd_ && !open_locked(at)) return;
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_.get(), p, left);
    // An interrupted write is repeated, and a short one continues from the first unwritten byte.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      report_locked("cannot write log file " + current_path() + ": " +
                    (n < 0 ? os_error_text(errno) : std::string("write returned 0 bytes")));
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // A complete write arms the error report again, so the next failure is printed.
  reported_ = false;
}

bool FileLogger::open_locked(TimePoint at) {
  if (options_.directory.empty()) {
    report_locked("no log directory: records are not written");
    return false;
  }
  // The logs of a root service: readable by all, writable by it alone, whatever
  // umask it inherited.
  if (int code = make_directories(options_.directory, 0755); code != 0) {
    report_locked("cannot create log directory " + options_.directory + ": " + os_error_text(code));
    return false;
  }
  const std::string path = current_path();
  // This stays true until an opening succeeds, so a failed first attempt repeats the check for a
  // file left by an earlier run.
  const bool first = !opened_before_;
  if (first) {
    // A file left by an earlier run is continued on the same day only. When it
    // cannot be renamed it is continued, so that no record is lost.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      TimePoint mtime = std::chrono::system_clock::from_time_t(os::modification_time(st).tv_sec);
      if (local_day(mtime) != local_day(at)) rename_current_locked(mtime);
    }
  }
  // A new file gets 0644 whatever the umask; an existing one keeps its mode.
  int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd >= 0) {
    ::fchmod(fd, 0644);
  } else if (errno == EEXIST) {
    // O_NOFOLLOW makes this fail when the name is a symbolic link, and O_APPEND places the new
    // lines after the existing content.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd < 0) {
    report_locked("cannot open log file " + path + ": " + os_error_text(errno));
    return false;
  }
  fd_.reset(fd);
  file_day_ = local_day(at);
  if (first) {
    opened_before_ = true;
    // The locks are taken in the order file_mu_, join_mu_, cleanup_mu_. The clean-up worker takes
    // just the last, so a join made while holding join_mu_ can finish even if a logger waits here.
    std::lock_guard join_lock(join_mu_);
    std::lock_guard lock(cleanup_mu_);
    if (!cleanup_stop_) {
      cleanup_thread_ = std::thread([this] { cleanup_worker(); });
      cleanup_started_ = true;
    }
  }
  request_cleanup();
  return true;
}

void FileLogger::rotate_locked(TimePoint at) {
  fd_.reset();
  // When the rename fails the next file continues the old one rather than
  // losing records.
  rename_current_locked(at);
}

bool FileLogger::rename_current_locked(TimePoint stamp) {
  const std::string from = current_path();
  const std::string base =
      join(options_.directory, options_.stem + "_r" + rotation_timestamp(stamp));
  // The names tried are the plain one, then ".1" up to ".999".
  for (int i = 0; i < 1000; ++i) {
    std::string to = base + (i == 0 ? std::string() : "." + std::to_string(i)) + ".log";
    struct stat st {};
    // rename() would replace an existing file, so a taken name is passed over.
    if (::lstat(to.c_str(), &st) == 0) continue;
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    report_locked("cannot rename log file " + from + " to " + to + ": " + os_error_text(errno));
    return false;
  }
  report_locked("cannot rename log file " + from + ": every name is taken");
  return false;
}

void FileLogger::report_locked(const std::string& what) {
  if (reported_) return;
  reported_ = true;
  std::fprintf(stderr, "log: %s\n", what.c_str());
}

void FileLogger::request_cleanup() {
  {
    std::lock_guard lock(cleanup_mu_);
    // Without a running worker the request is not counted, or wait_cleanup_idle() would wait for a
    // pass that nobody makes.
    if (!cleanup_started_ || cleanup_stop_) return;
    ++cleanup_requested_;
  }
  cleanup_cv_.notify_all();
}

void FileLogger::stop_cleanup() {
  {
    std::lock_guard lock(file_mu_);
    // Before the first opening this returns without setting the stop flag, so the worker still
    // starts later.
    if (!fd_) return;
  }
  {
    std::lock_guard lock(cleanup_mu_);
    cleanup_stop_ = true;
  }
  cleanup_cv_.notify_all();
  std::lock_guard join_lock(join_mu_);
  if (cleanup_thread_.joinable()) cleanup_thread_.join();
}

void FileLogger::wait_cleanup_idle() {
  std::unique_lock lock(cleanup_mu_);
  cleanup_cv_.wait(lock, [&] {
    return cleanup_done_ >= cleanup_requested_ || cleanup_stop_ || !cleanup_started_;
  });
}

void FileLogger::cleanup_worker() {
  os::name_current_thread("log_cleanup");
  std::unique_lock lock(cleanup_mu_);
  for (;;) {
    cleanup_cv_.wait(lock, [&] { return cleanup_requested_ > cleanup_done_ || cleanup_stop_; });
    if (cleanup_stop_) {
      cleanup_cv_.notify_all();
      return;
    }
    // The count is noted before the scan. If it is 3 and a fourth request arrives during the scan,
    // done becomes 3 while requested is 4, and another pass follows.
    uint64_t target = cleanup_requested_;
    lock.unlock();
    cleanup_once();
    lock.lock();
    cleanup_done_ = target;
    cleanup_cv_.notify_all();
  }
}

void FileLogger::cleanup_once() {
  DIR* dir = ::opendir(options_.directory.c_str());
  if (!dir) return;
  std::vector<std::pair<std::pair<std::string, uint64_t>, std::string>> rotated;
  while (dirent* e = ::readdir(dir)) {
    if (auto key = rotated_key(options_.stem, e->d_name)) rotated.emplace_back(*key, e->d_name);
  }
  ::closedir(dir);
  // Returning here also keeps the unsigned subtraction below from wrapping around.
  if (rotated.size() <= options_.keep_rotated) return;
  // The timestamps have fixed width with the largest unit first, so text order is time order, with
  // the number deciding between equal ones. With 32 files and 31 to keep, the first one goes.
  std::sort(rotated.begin(), rotated.end());
  size_t surplus = rotated.size() - options_.keep_rotated;
  for (size_t i = 0; i < surplus; ++i) {
    std::string path = join(options_.directory, rotated[i].second);
    // A file that is already gone counts as removed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      std::fprintf(stderr, "log: cannot remove old log file %s: %s\n", path.c_str(),
                   os_error_text(errno).c_str());
  }
}

}  // namespace wyt_common::log

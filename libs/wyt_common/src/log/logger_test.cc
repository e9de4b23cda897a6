/*
 * Tests line formatting, name handling and the file logger against real files in a temporary
 * directory. The fixture gives the logger a clock that reads `now_`, so a test moves time by
 * assigning to it and sees a rotation at the next record. Time zones are set through the process
 * environment, which is why the fixture puts UTC back before each of its tests. Tests that look at
 * the results of the clean-up or of async mode first wait for the worker concerned.
 */
#include "libs/wyt_common/src/log/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace wyt_common::log {
namespace {

namespace fs = std::filesystem;
using TimePoint = std::chrono::system_clock::time_point;

void set_tz(const char* tz) {
  setenv("TZ", tz, 1);
  // localtime_r() need not read TZ again by itself, so tzset() is called to make the change take
  // effect.
  tzset();
}

// Seconds since the epoch of a UTC calendar time.
TimePoint utc(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm() reads the fields as UTC whatever TZ is set, so the same arguments give the same
  // instant in every test.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

Record rec(Level level, std::string_view message, std::string_view target = "libtessarel::ipc") {
  return Record{level, target, "src/ipc.cc", 12, message};
}

class FileLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_tz("UTC0");
    char tmpl[] = "/tmp/logger_test.XXXXXX";
    // mkdtemp() replaces the X characters in `tmpl` in place, which is why it is a writable array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Neither level below `root_` is created here, so the logger has to make both directories
    // itself.
    dir_ = root_ / "Logs" / "service";
    now_ = utc(2026, 12, 21, 12, 0, 0);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::unique_ptr<FileLogger> make(const char* spec = "trace", bool is_async = false) {
    FileLoggerOptions o;
    o.directory = dir_.string();
    o.stem = "service";
    o.is_async = is_async;
    // The lambda holds `this` and reads `now_` at each record, so a new value also reaches a
    // logger that already exists. The fixture must outlive the logger.
    o.clock = [this] { return now_.load(); };
    auto parsed = LogSpec::parse(spec);
    EXPECT_TRUE(parsed.ok());
    return std::make_unique<FileLogger>(std::move(*parsed), std::move(o));
  }

  // The file's own name is its content, which lets a test see later whether it was overwritten.
  // `dir_` must exist first.
  void touch(const std::string& name) { std::ofstream(dir_ / name) << name; }

  fs::path root_, dir_;
  std::atomic<TimePoint> now_;
};

TEST(LogLine, HasTheTimestampLevelSourceAndMessage) {
  // The sign in a POSIX TZ value is reversed: "-05:30" lies east of Greenwich, so 10:00 UTC
  // becomes 15:30 local time.
  set_tz("XST-05:30");
  TimePoint at = utc(2026, 12, 21, 10, 0, 0) + std::chrono::microseconds(123);
  EXPECT_EQ(
      format_log_line(Record{Level::Info, "t", "src/platform/macos.cc", 41, "Username: root"}, at),
      "[2026-12-21 15:30:00.000123 +05:30] INFO [src/platform/macos.cc:41] Username: root\n");

  // This zone is three hours behind UTC, giving 07:00. The added 999 milliseconds and the 123
  // microseconds already in `at` print as .999123.
  set_tz("YST+03");
  EXPECT_EQ(
      format_log_line(Record{Level::Warn, "t", "", 0, "m"}, at + std::chrono::milliseconds(999)),
      "[2026-12-21 07:00:00.999123 -03:00] WARN [<unnamed>:0] m\n");

  set_tz("UTC0");
  // The raw string runs on to the next line so that the pattern ends in a newline; FullMatch needs
  // it to cover the whole formatted line.
  const RE2 shape(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} [+-]\d\d:\d\d\] (ERROR|WARN|INFO|DEBUG|TRACE) \[[^\]]+:\d+\] x
)");
  for (Level l : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    std::string line = format_log_line(Record{l, "t", "a.cc", 7, "x"}, at);
    EXPECT_TRUE(RE2::FullMatch(line, shape)) << line;
  }
  EXPECT_EQ(rotation_timestamp(utc(2026, 1, 2, 3, 4, 5)), "2026-01-02_03-04-05");
}

TEST(LogLine, ProgramStemIsTheBaseNameWithoutExtension) {
  const std::pair<const char*, const char*> cases[] = {{"/usr/local/bin/service", "service"},
                                                       {"./service", "service"},
                                                       {"service", "service"},
                                                       {"/opt/x/my.prog", "my"},
                                                       {"/opt/x/.hidden", ".hidden"},
                                                       {"a.tar.gz", "a.tar"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(program_stem(in), out) << in;
}

TEST_F(FileLoggerTest, OpensItsFileAtTheFirstRecord) {
  auto logger = make();
  // Building the logger touches nothing on disk.
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_FALSE(logger->file_open());
  EXPECT_EQ(logger->current_path(), (dir_ / "service_rCURRENT.log").string());

  logger->log(rec(Level::Info, "first"));
  EXPECT_TRUE(logger->file_open());
  // Written directly: the line is in the file when log() returns.
  EXPECT_EQ(read_file(dir_ / "service_rCURRENT.log"),
            "[2026-12-21 12:00:00.000000 +00:00] INFO [src/ipc.cc:12] first\n");
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"service_rCURRENT.log"});
}

TEST_F(FileLoggerTest, AppliesTheSpecificationAndItsFilter) {
  auto logger = make("info,libtessarel::ipc=trace/keep");
  logger->log(rec(Level::Trace, "keep ipc trace"));
  logger->log(rec(Level::Trace, "drop, no match"));
  // This message contains "keep" but is refused by level, as the target falls under the default of
  // info. The trace record before it has the opposite fate: its level passes and the filter drops
  // it.
  logger->log(rec(Level::Debug, "keep other debug", "wyt_common::config"));
  logger->log(rec(Level::Info, "keep other info", "wyt_common::config"));
  std::string text = read_file(dir_ / "service_rCURRENT.log");
  EXPECT_NE(text.find("TRACE [src/ipc.cc:12] keep ipc trace\n"), std::string::npos);
  EXPECT_EQ(text.find("drop"), std::string::npos);
  EXPECT_EQ(text.find("keep other debug"), std::string::npos);
  EXPECT_NE(text.find("INFO [src/ipc.cc:12] keep other info\n"), std::string::npos);
}

TEST_F(FileLoggerTest, RotatesAtTheFirstRecordOfANewLocalDay) {
  set_tz("XST-05:30");
  auto logger = make();
  now_ = utc(2026, 12, 21, 17, 0, 0);  // 22:30 local
  logger->log(rec(Level::Info, "evening"));
  now_ = utc(2026, 12, 21, 18, 29, 59);  // 23:59:59 local: same day
  logger->log(rec(Level::Info, "late"));
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"service_rCURRENT.log"});

  now_ = utc(2026, 12, 21, 18, 30, 1);  // 00:00:01 local on the 22nd, the same UTC day
  logger->log(rec(Level::Info, "after midnight"));
  // The old file is named after the record that caused the rotation, 00:00:01 on the 22nd, and not
  // after the last line it holds.
  EXPECT_EQ(names_in(dir_),
            (std::set<std::string>{"service_r2026-12-22_00-00-01.log", "service_rCURRENT.log"}));
  std::string old_text = read_file(dir_ / "service_r2026-12-22_00-00-01.log");
  EXPECT_NE(old_text.find("evening"), std::string::npos);
  EXPECT_NE(old_text.find("late"), std::string::npos);
  EXPECT_EQ(old_text.find("after midnight"), std::string::npos);
  EXPECT_EQ(read_file(dir_ / "service_rCURRENT.log"),
            "[2026-12-22 00:00:01.000000 +05:30] INFO [src/ipc.cc:12] after midnight\n");
}

TEST_F(FileLoggerTest, RotatedNameThatIsTakenGetsANumber) {
  fs::create_directories(dir_);
  touch("service_r2026-12-22_00-00-00.log");
  auto logger = make();
  logger->log(rec(Level::Info, "a"));
  now_ = utc(2026, 12, 22, 0, 0, 0);
  logger->log(rec(Level::Info, "b"));
  // The file that had the name first still holds its own text, so the rename went to ".1" and did
  // not replace it.
  EXPECT_EQ(read_file(dir_ / "service_r2026-12-22_00-00-00.log"),
            "service_r2026-12-22_00-00-00.log");
  EXPECT_NE(read_file(dir_ / "service_r2026-12-22_00-00-00.1.log").find("] a\n"),
            std::string::npos);
}

TEST_F(FileLoggerTest, TakesOverTheCurrentFileOfAnEarlierRun) {
  fs::create_directories(dir_);
  auto set_mtime = [&](TimePoint t) {
    timespec times[2];
    // Access and modification time are both set; the logger goes by the modification time.
    times[0].tv_sec = times[1].tv_sec = std::chrono::system_clock::to_time_t(t);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(utimensat(AT_FDCWD, (dir_ / "service_rCURRENT.log").c_str(), times, 0), 0);
  };
  {
    std::ofstream(dir_ / "service_rCURRENT.log") << "earlier today\n";
    // Eight o'clock is on the same day as the fixture's noon, so the file is continued.
    set_mtime(utc(2026, 12, 21, 8, 0, 0));
    auto logger = make();
    logger->log(rec(Level::Info, "appended"));
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"service_rCURRENT.log"});
    // Searching backwards from position 0 and finding 0 means that the text starts with this
    // string; the "[" shows that the new line follows the old one directly.
    EXPECT_EQ(read_file(dir_ / "service_rCURRENT.log").rfind("earlier today\n[", 0), 0u);
  }
  {
    // The time is set after the first logger is gone, because its write would have updated it. The
    // second logger then finds a file from the day before and names it by that time.
    set_mtime(utc(2026, 12, 20, 23, 0, 0));
    auto logger = make();
    logger->log(rec(Level::Info, "new day"));
    EXPECT_EQ(names_in(dir_),
              (std::set<std::string>{"service_r2026-12-20_23-00-00.log", "service_rCURRENT.log"}));
    EXPECT_EQ(read_file(dir_ / "service_rCURRENT.log").find("earlier today"), std::string::npos);
  }
}

std::string rotated_name(int i) {
  // 28 days per month keep every date valid, and a higher `i` is a later date: 0 gives 01-01, 27
  // gives 01-28 and 28 gives 02-01.
  return fmt::format("service_r2026-{:02}-{:02}_10-00-00.log", 1 + i / 28, 1 + i % 28);
}

TEST_F(FileLoggerTest, KeepsThe31NewestRotatedFiles) {
  fs::create_directories(dir_);
  // 32 rotated files from earlier runs, one of them numbered, and files the
  // clean-up must leave alone.
  touch("service_r2025-12-31_10-00-00.log");
  // This has the same second as rotated_name(0), so the two differ just in the number.
  touch("service_r2026-01-01_10-00-00.1.log");
  for (int i = 0; i < 30; ++i) touch(rotated_name(i));
  // These differ from a rotated name in the stem, in a missing time of day, in the extension, or
  // altogether.
  const char* others[] = {"other_r2020-01-01_00-00-00.log", "service_r2020-01-01.log",
                          "service_r2020-01-01_00-00-00.txt", "notes.txt"};
  for (const char* other : others) touch(other);
  ASSERT_EQ(names_in(dir_).size(), 32u + 4u);

  auto logger = make();
  logger->log(rec(Level::Info, "start"));
  // The removal runs on the worker thread, so the directory can be compared once that pass is
  // over.
  logger->wait_cleanup_idle();
  auto names = names_in(dir_);
  EXPECT_EQ(names.count("service_r2025-12-31_10-00-00.log"), 0u);
  EXPECT_EQ(names.count("service_r2026-01-01_10-00-00.log"), 1u);
  EXPECT_EQ(names.count("service_r2026-01-01_10-00-00.1.log"), 1u);
  for (const char* other : others) EXPECT_EQ(names.count(other), 1u) << other;
  // 31 rotated files, the four others and the new current file.
  EXPECT_EQ(names.size(), 31u + 4u + 1u);

  // A rotation makes a 32nd: the oldest goes, and the numbered twin of the
  // same second counts as the newer one.
  now_ = utc(2026, 12, 22, 0, 0, 5);
  logger->log(rec(Level::Info, "next day"));
  logger->wait_cleanup_idle();
  names = names_in(dir_);
  EXPECT_EQ(names.count("service_r2026-01-01_10-00-00.log"), 0u);
  EXPECT_EQ(names.count("service_r2026-01-01_10-00-00.1.log"), 1u);
  EXPECT_EQ(names.count("service_r2026-12-22_00-00-05.log"), 1u);
  EXPECT_EQ(names.size(), 31u + 4u + 1u);
}

TEST_F(FileLoggerTest, StoppedCleanupLeavesFilesButRecordsGoOn) {
  auto logger = make();
  logger->stop_cleanup();  // no file yet: nothing is stopped
  logger->log(rec(Level::Info, "a"));
  // The pass requested by the first opening is finished before the worker is stopped.
  logger->wait_cleanup_idle();
  logger->stop_cleanup();
  for (int i = 0; i < 35; ++i) touch(rotated_name(i));
  now_ = utc(2026, 12, 22, 0, 0, 5);
  logger->log(rec(Level::Info, "b"));
  logger->wait_cleanup_idle();
  // The 35 files and the one just rotated exceed the limit of 31, yet all remain; the current file
  // makes 37.
  EXPECT_EQ(names_in(dir_).size(), 35u + 2u);
  EXPECT_NE(read_file(dir_ / "service_rCURRENT.log").find("] b\n"), std::string::npos);
}

TEST_F(FileLoggerTest, AsyncModeWritesEveryRecordByFlush) {
  auto logger = make("trace", true);
  // 500 records exceed the queue limit of 200, so the loop also relies on log() waiting for room.
  // The temporary string may go after the call because log() has built its own line by then.
  for (int i = 0; i < 500; ++i) logger->log(rec(Level::Debug, fmt::format("n{}", i)));
  logger->flush();
  std::string text = read_file(dir_ / "service_rCURRENT.log");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 500);
  EXPECT_NE(text.find("] n499\n"), std::string::npos);
}

TEST_F(FileLoggerTest, UnwritableDirectoryLosesRecordsQuietly) {
  // A plain file in the path makes creating the directory fail even for root, which permission
  // bits would not do.
  std::ofstream(root_ / "Logs") << "a file where the directory should be";
  auto logger = make();
  testing::internal::CaptureStderr();
  logger->log(rec(Level::Error, "lost"));
  // The second record tries to open the file again and fails too, but its report is held back
  // because no write has succeeded in between.
  logger->log(rec(Level::Error, "lost too"));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(logger->file_open());
  // Reported once, not per record.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

}  // namespace
}  // namespace wyt_common::log

/*
 * Exercises how a codec report is kept in memory and on disk, and how a separate check process is
 * launched, polled, killed and reported. The tests call the relay's functions and compare captured
 * log records, the file under a temporary HOME, the start counter and recorded sleeps. Checks run
 * in three ways: through the launcher in the background, through the worker with a real child on
 * short timing, and through the worker with a scripted child and no real waiting. Environment
 * variables, the kept report and the start counter belong to the whole process, so the fixture
 * resets them around each test that uses it.
 */
#include "libs/vidmora/src/common/hwcodec_relay.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "libs/macplat/src/user.h"
#include "libs/wyt_common/src/config/config.h"
#include "libs/wyt_common/src/log/log.h"
#include "libs/wyt_common/src/testing/process_config.h"

namespace vidmora::common::hwcodec {
namespace {

using wyt_common::log::CaptureLogger;
using wyt_common::log::Level;
using namespace std::chrono_literals;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fresh HOME for every test, a log capture, and no report or check from an
// earlier test in the same process.
class HwCodecRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/hwcodec_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    setenv("HOME", home_.c_str(), 1);
    // The check process plays what these say; unset, it ends at once with 0.
    unsetenv("HWCODEC_TEST_CHILD");
    unsetenv("HWCODEC_TEST_MARKER");
    forget_process_state();
    wyt_common::testing::reset_process_config();
    log_ = std::make_unique<CaptureLogger>(Level::Trace);
  }
  // The wait reads log_, so it has to come before log_.reset(). With no check started the limit is
  // 0ms and the wait returns at once; otherwise it ends as soon as an exit line shows up, with 30
  // s as the upper bound.
  void TearDown() override {
    // A check started here ends before the next test's log is captured.
    wait_for_line("Check hwcodec config, exit with: ", codec_probe_starts() ? 30000ms : 0ms);
    log_.reset();
    (void)!std::system(("rm -rf '" + home_ + "'").c_str());
    forget_process_state();
    wyt_common::testing::reset_process_config();
    unsetenv("HWCODEC_TEST_CHILD");
    unsetenv("HWCODEC_TEST_MARKER");
  }

  // Waits up to `limit` for a record whose message equals `message`.
  bool wait_for_line(const std::string& prefix, std::chrono::milliseconds limit = 5000ms) {
    // The steady clock keeps the limit right when the wall clock is changed during the wait.
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      for (const std::string& m : log_->messages()) {
        // rfind with position 0 can match at the start only, so a record counts when its message
        // begins with `prefix`, whatever follows.
        if (m.rfind(prefix, 0) == 0) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Renders the records of one target as "LEVEL message" in the order they were logged. Tests
  // compare the whole vector, so an extra, missing or reordered record of that target fails them,
  // while records of other targets go unnoticed.
  std::vector<std::string> lines(const std::string& target) const {
    std::vector<std::string> out;
    for (const auto& e : log_->entries()) {
      if (e.target == target)
        out.push_back(std::string(wyt_common::log::level_name(e.level)) + " " + e.message);
    }
    return out;
  }

  std::string home_;
  // Set from SetUp to TearDown; wait_for_line() and lines() dereference it without a check.
  std::unique_ptr<CaptureLogger> log_;
};

TEST_F(HwCodecRelay, StoreKeepsTheRecordWritesTheFileAndLogs) {
  std::string path = wyt_common::config::config_file_path("_hwcodec");
  // A file from an earlier run is never taken in.
  ASSERT_EQ(std::system(("mkdir -p \"$(dirname '" + path + "')\"").c_str()), 0);
  // The planted file is well-formed and holds signature 5, so an empty snapshot below shows that
  // the file was not read, not that it failed to parse.
  std::ofstream(path) << "config = '''\n{\"signature\":5}'''\n";
  EXPECT_FALSE(ipc_config_snapshot().has_value());
  EXPECT_FALSE(ipc_config_was_received());

  // An empty array is a valid report in positional form; with no element given, each field keeps
  // its default.
  store_ipc_config("[]");
  EXPECT_TRUE(ipc_config_was_received());
  ASSERT_TRUE(ipc_config_snapshot().has_value());
  EXPECT_EQ(*ipc_config_snapshot(), HwCodecConfig{});
  EXPECT_EQ(lines("vidmora::common::hwcodec"),
            (std::vector<std::string>{
                "INFO set hwcodec config",
                "DEBUG HwCodecConfig { signature: 0, ram_encode: [], ram_decode: [] }"}));
  // The line break right after the opening quotes is not part of a TOML multi-line string, so the
  // value itself starts at the brace.
  EXPECT_EQ(
      read_file(path),
      "config = '''\n{\n  \"signature\": 0,\n  \"ram_encode\": [],\n  \"ram_decode\": []\n}'''\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner and
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  store_ipc_config(
      R"({"signature":7,"ram_encode":[{"name":"e","format":"VP9","priority":2,"hwdevice":"AV_HWDEVICE_TYPE_VIDEOTOOLBOX","mc_name":"m"}]})");
  auto snap = ipc_config_snapshot();
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->signature, 7u);
  ASSERT_EQ(snap->ram_encode.size(), 1u);
  EXPECT_EQ(snap->ram_encode[0].format, CodecKind::VP9);
  // The report did carry "mc_name":"m"; the reader skips that member, so the field stays unset.
  EXPECT_FALSE(snap->ram_encode[0].mc_name.has_value());
  EXPECT_NE(read_file(path).find("\"signature\": 7,"), std::string::npos);

  // A malformed report replaces a good one with the default record.
  store_ipc_config("{not json");
  EXPECT_EQ(*ipc_config_snapshot(), HwCodecConfig{});
  // Nothing but the temporary-free target is left in the directory.
  std::string dir = path.substr(0, path.rfind('/'));
  // `ls -A` lists dot files as well, so a leftover temporary file with a hidden name would also
  // raise the count above one.
  EXPECT_EQ(std::system(("test $(ls -A '" + dir + "' | wc -l) -eq 1").c_str()), 0);
}

TEST_F(HwCodecRelay, TheFileHoldsThePrettyTextForAwkwardNames) {
  struct Case {
    std::string name;
    // How the file holds it: a literal string, an escaped basic one, or either
    // (the configuration files' writer keeps C1 controls out of literals).
    enum { kLiteral, kBasic, kEither } form;
  };
  // The form depends on the JSON text, not on the raw name. Tab, carriage return and \x01 are
  // already JSON escapes there, so a literal string can hold them, but DEL stays a raw byte, which
  // TOML forbids in literals. Three single quotes in a row would end a literal early, while the
  // one in "ends in '" is followed by the JSON quote and does no harm.
  const Case cases[] = {
      {"plain", Case::kLiteral},
      {"a'''b", Case::kBasic},
      {"del\x7f", Case::kBasic},
      {"q\"\\ ''x'' \xc3\xa9\t\r\x01", Case::kLiteral},
      {"ends in '", Case::kLiteral},
      {"\"\"\" and '''", Case::kBasic},
      {"\\u0041 \"\"\"\x7f", Case::kBasic},
      {"next line \xc2\x85", Case::kEither},
  };
  const std::string path = wyt_common::config::config_file_path("_hwcodec");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HwCodecConfig record;
    record.signature = 9;
    record.ram_decode.push_back(
        {c.name, std::nullopt, CodecKind::H265, 4, HwDeviceType::AV_HWDEVICE_TYPE_VIDEOTOOLBOX});
    // The record goes in as compact JSON and is parsed again by the store, so the snapshot check
    // covers the reader too, before the file is looked at.
    store_ipc_config(json_write_hwcodec_config(record));
    ASSERT_EQ(ipc_config_snapshot(), record);
    const std::string pretty = json_write_hwcodec_config_pretty(record);
    const std::string text = read_file(path);
    if (c.form == Case::kLiteral) {
      EXPECT_EQ(text, "config = '''\n" + pretty + "'''\n");
    } else if (c.form == Case::kBasic) {
      // Only the opening is compared here; whether the escapes are right is settled by the parse
      // below.
      EXPECT_EQ(text.rfind("config = \"\"\"\n", 0), 0u) << text;
    }
    toml::table doc;
    // toml::parse throws on malformed text; catching it here puts the file's content into the
    // failure message.
    try {
      doc = toml::parse(text);
    } catch (const std::exception& e) {
      FAIL() << e.what() << "\n" << text;
    }
    EXPECT_EQ(doc.size(), 1u);
    // Holds for either quoting form, and it is the one check on content that the kEither case
    // gets.
    EXPECT_EQ(doc["config"].value<std::string>(), pretty) << text;
  }
}

TEST_F(HwCodecRelay, StoreFailureIsLoggedAndTheRecordIsKeptAllTheSame) {
  // HOME is a plain file: the configuration directory cannot be made (root
  // ignores permissions, so a read-only directory would not do).
  std::string file_home = home_ + "/plain";
  std::ofstream(file_home) << "x";
  // home_ keeps the original directory, so TearDown still removes the plain file along with it.
  setenv("HOME", file_home.c_str(), 1);

  store_ipc_config(R"({"signature":3})");
  bool found = false;
  for (const auto& e : log_->entries()) {
    // The failure is logged by the configuration store under its own target, so lines() with the
    // relay's target would not show it.
    if (e.target == "wyt_common::config") {
      EXPECT_EQ(e.level, Level::Error);
      EXPECT_EQ(e.message.rfind("Failed to store _hwcodec config: ", 0), 0u) << e.message;
      EXPECT_EQ(e.message, "Failed to store _hwcodec config: Failed to create directory");
      found = true;
    }
  }
  // Without this flag the loop would pass when no error had been logged at all.
  EXPECT_TRUE(found);
  ASSERT_TRUE(ipc_config_snapshot().has_value());
  EXPECT_EQ(ipc_config_snapshot()->signature, 3u);
  EXPECT_TRUE(ipc_config_was_received());
}

TEST_F(HwCodecRelay, OptionNPreventsTheCheck) {
  // The option has to be in place before the launch, which looks it up to decide whether to start.
  wyt_common::config::OVERRIDE_SETTINGS().write([](auto& m) { m["enable-hwcodec"] = "N"; });
  launch_codec_probe();
  EXPECT_EQ(codec_probe_starts(), 0);
}

// Adds the option's value as a test parameter while keeping the fixture's fresh HOME, log and
// reset state for each value.
class HwCodecOption : public HwCodecRelay, public ::testing::WithParamInterface<const char*> {};

TEST_P(HwCodecOption, AnyOtherValueLetsTheCheckStart) {
  // An empty parameter stands for the option not being overridden at all, so the launch sees
  // whatever the lookup falls back to.
  if (*GetParam()) {
    // GetParam() is a static member, which is why the lambda can call it without capturing
    // anything.
    wyt_common::config::OVERRIDE_SETTINGS().write(
        [](auto& m) { m["enable-hwcodec"] = GetParam(); });
  }
  launch_codec_probe();
  EXPECT_EQ(codec_probe_starts(), 1);
  EXPECT_TRUE(wait_for_line("Check hwcodec config, exit with: exit status: 0"));
}

// "n" and "No" pin down that the comparison is exact: neither the lower-case letter nor a longer
// word starting with N turns the check off.
INSTANTIATE_TEST_SUITE_P(Values, HwCodecOption, ::testing::Values("n", "No", "Y", ""));

// A report that has already arrived makes the check needless, even when the report is an empty
// one; the start counter must stay at 0.
TEST_F(HwCodecRelay, ReportBeforeTheCheckStartsNothing) {
  store_ipc_config("[]");
  launch_codec_probe();
  EXPECT_EQ(codec_probe_starts(), 0);
}

TEST_F(HwCodecRelay, OneCheckPerProcessWithConcurrentCallers) {
  std::string marker = home_ + "/marker";
  setenv("HWCODEC_TEST_MARKER", marker.c_str(), 1);
  unsetenv("HWCODEC_TEST_CHILD");
  // Descriptors this test process inherited from its runner are not ours; mark
  // them so that only what the code under test leaks would reach the child.
  for (int fd = 3; fd < 1024; ++fd) {
    int flags = fcntl(fd, F_GETFD);
    // F_GETFD fails for numbers that are not open, and those are skipped. Or-ing the flag in keeps
    // any other descriptor flag.
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  // An ignored signal stays ignored across exec, so the child sees the default only if the
  // spawning code restores it.
  signal(SIGPIPE, SIG_IGN);  // as in the service; the child must not inherit it
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // New threads inherit the mask of the thread that creates them, so it must be blocked before the
  // callers start. Whichever caller wins the race then launches with SIGTERM blocked, and the mask
  // would pass through exec to the child.
  pthread_sigmask(SIG_BLOCK, &term, nullptr);  // nor a blocked mask

  std::vector<std::thread> callers;
  // Eight threads race for one launch; exactly one start may be counted.
  for (int i = 0; i < 8; ++i) callers.emplace_back(launch_codec_probe);
  for (auto& t : callers) t.join();
  EXPECT_EQ(codec_probe_starts(), 1);
  ASSERT_TRUE(wait_for_line("Check hwcodec config, exit with: exit status: 0"));
  launch_codec_probe();  // after the first check ended
  EXPECT_EQ(codec_probe_starts(), 1);
  pthread_sigmask(SIG_UNBLOCK, &term, nullptr);

  // The child writes this line about itself: one argument besides the program name, no descriptor
  // beyond the standard three, SIGPIPE back to default and SIGTERM not blocked. It is read after
  // the exit line was seen, so the child has finished writing.
  EXPECT_EQ(read_file(marker),
            "argc=2 argv1=--check-hwcodec-config fds=0,1,2 sigpipe=default blocked=no\n");
  EXPECT_EQ(lines("vidmora::common::hwcodec"),
            (std::vector<std::string>{"INFO Check hwcodec config, exit with: exit status: 0"}));
}

// ---- the worker with a real child and short timing ----

CodecProbeDeps quick_deps(int polls, std::chrono::milliseconds interval) {
  CodecProbeDeps deps = default_codec_probe_deps();
  deps.polls = polls;
  deps.poll_interval = interval;
  return deps;
}

TEST_F(HwCodecRelay, RealChildExitCodeIsReported) {
  setenv("HWCODEC_TEST_CHILD", "exit:3", 1);
  // The worker runs on the calling thread and has logged its result when it returns, so no
  // wait_for_line() is needed.
  run_codec_probe_with(quick_deps(30, 100ms));
  EXPECT_EQ(lines("vidmora::common::hwcodec"),
            (std::vector<std::string>{"INFO Check hwcodec config, exit with: exit status: 3"}));
}

TEST_F(HwCodecRelay, RealChildEndedByAnotherSignalIsReportedByNumberAndName) {
  struct Case {
    int sig;
    std::string text;
  };
  // A real-time signal has no name: the number stands alone.
  const Case cases[] = {
      {SIGTERM, "signal: 15 (SIGTERM)"},
      {SIGUSR1, "signal: 10 (SIGUSR1)"},
      {SIGRTMIN, "signal: " + std::to_string(SIGRTMIN)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sig);
    // The log is shared by the whole loop; clearing it lets each case be compared against a single
    // line.
    log_->clear();
    setenv("HWCODEC_TEST_CHILD", ("signal:" + std::to_string(c.sig)).c_str(), 1);
    // Polling ends as soon as the child has ended; the many polls only keep a
    // slow start under load from being mistaken for a hang.
    run_codec_probe_with(quick_deps(300, 100ms));
    EXPECT_EQ(lines("vidmora::common::hwcodec"),
              (std::vector<std::string>{"INFO Check hwcodec config, exit with: " + c.text}));
  }
}

TEST_F(HwCodecRelay, RealChildThatHangsIsKilled) {
  setenv("HWCODEC_TEST_CHILD", "hang", 1);
  run_codec_probe_with(quick_deps(3, 20ms));
  auto got = lines("vidmora::common::hwcodec");
  // Two outcomes are right, depending on how soon the system ends the killed child. If it can be
  // reaped at the check after the settling pause, its status is reported directly; if not, the
  // worker falls back to a blocking wait and logs that result.
  const std::vector<std::string> killed = {
      "INFO Check hwcodec config, exit with: signal: 9 (SIGKILL)"};
  const std::vector<std::string> late = {
      "INFO Check hwcodec config, status not ready yet, let's really wait",
      "INFO Check hwcodec config, wait result: Ok(ExitStatus(unix_wait_status(9)))"};
  EXPECT_TRUE(got == killed || got == late) << ::testing::PrintToString(got);
}

// ---- the worker's rare branches with a scripted child ----

struct Script {
  std::deque<std::pair<int, std::optional<int>>> try_waits;  // in order; the last one repeats
  int kill_result = 0;
  int wait_result = 0;
  int wait_status = 0;
  int kills = 0;
  int try_wait_calls = 0;
};

// Keeps a reference, so the Script must outlive the child; in return the counters can still be
// read after the worker has destroyed it.
class ScriptedChild : public CodecChild {
 public:
  explicit ScriptedChild(Script& s) : s_(s) {}
  int try_wait(std::optional<int>& status) override {
    ++s_.try_wait_calls;
    // front() on an empty deque is undefined, so a script whose child gets polled needs at least
    // one entry.
    auto r = s_.try_waits.front();
    // The last entry stays in place, so {{0, nullopt}} alone describes a child that is running
    // however often it is asked.
    if (s_.try_waits.size() > 1) s_.try_waits.pop_front();
    status = r.second;
    return r.first;
  }
  int kill() override {
    ++s_.kills;
    return s_.kill_result;
  }
  int wait(int& status) override {
    status = s_.wait_status;
    return s_.wait_result;
  }

 private:
  Script& s_;
};

// What the worker did outside the child: the pauses it asked for, in order, and whether it got as
// far as spawning.
struct ProbeRun {
  std::vector<std::chrono::nanoseconds> sleeps;
  bool spawned = false;
};

// Runs the real worker with sleep, executable path and spawn replaced. Sleeps are recorded and not
// carried out, so thirty polls of one second cost no time.
void run_scripted(Script& s, ProbeRun& run, std::optional<std::string> path = "/opt/app/service") {
  CodecProbeDeps deps = default_codec_probe_deps();
  deps.sleep = [&](std::chrono::nanoseconds d) { run.sleeps.push_back(d); };
  deps.executable_path = [path] { return path; };
  deps.spawn = [&](const std::string& p) -> std::unique_ptr<CodecChild> {
    EXPECT_EQ(p, *path);
    run.spawned = true;
    return std::make_unique<ScriptedChild>(s);
  };
  run_codec_probe_with(deps);
}

// The pauses of a run with the default timing: n polls of one second, then one pause of 30ms
// before the outcome is settled. For n = 2 that is 1s, 1s, 30ms.
std::vector<std::chrono::nanoseconds> polls_then_settle(int n) {
  std::vector<std::chrono::nanoseconds> v(static_cast<size_t>(n), 1s);
  v.push_back(30ms);
  return v;
}

TEST_F(HwCodecRelay, ChildEndingAtTheFirstPoll) {
  Script s;
  s.try_waits = {{0, 0}};
  ProbeRun run;
  run_scripted(s, run);
  // The worker sleeps before it asks, and the 30ms pause follows even when the child has already
  // ended.
  EXPECT_EQ(run.sleeps, polls_then_settle(1));
  EXPECT_EQ(s.kills, 0);
  // The status found by the poll is used as it is; a child that was reaped is not asked a second
  // time.
  EXPECT_EQ(s.try_wait_calls, 1);
  EXPECT_EQ(lines("vidmora::common::hwcodec"),
            (std::vector<std::string>{"INFO Check hwcodec config, exit with: exit status: 0"}));
}

TEST_F(HwCodecRelay, ChildNeverEndingIsPolledThirtyTimesThenKilled) {
  Script s;
  // The failed check uses up one of the thirty polls. With the 29 that follow, the polls are
  // spent; the kill comes next, and the 31st answer, status 9, is read after the 30ms pause.
  s.try_waits = {{EINTR, std::nullopt}};  // a failed check is ignored
  for (int i = 0; i < 29; ++i) s.try_waits.push_back({0, std::nullopt});
  s.try_waits.push_back({0, 9});
  ProbeRun run;
  run_scripted(s, run);
  EXPECT_EQ(run.sleeps, polls_then_settle(30));
  EXPECT_EQ(s.kills, 1);
  EXPECT_EQ(s.try_wait_calls, 31);
  EXPECT_EQ(
      lines("vidmora::common::hwcodec"),
      (std::vector<std::string>{"INFO Check hwcodec config, exit with: signal: 9 (SIGKILL)"}));
}

TEST_F(HwCodecRelay, ChildEndingBeforeTheKillReportsItsOwnStatus) {
  Script s;
  for (int i = 0; i < 30; ++i) s.try_waits.push_back({0, std::nullopt});
  s.try_waits.push_back({0, 0});
  // The kill fails with ESRCH, which is logged at Debug level, and the final check still runs and
  // finds exit status 0.
  s.kill_result = ESRCH;
  ProbeRun run;
  run_scripted(s, run);
  EXPECT_EQ(lines("vidmora::common::hwcodec"),
            (std::vector<std::string>{
                "DEBUG Os { code: 3, kind: Uncategorized, message: \"No such process\" }, "
                "vidmora::common::hwcodec:libs/vidmora/src/common/hwcodec:738:21",
                "INFO Check hwcodec config, exit with: exit status: 0"}));
}

TEST_F(HwCodecRelay, ChildStillRunningAfterTheKillIsWaitedFor) {
  Script s;
  // One repeating entry answers the thirty polls and the final check alike, so the worker is left
  // with the blocking wait.
  s.try_waits = {{0, std::nullopt}};
  s.wait_status = 9;
  ProbeRun run;
  run_scripted(s, run);
  EXPECT_EQ(lines("vidmora::common::hwcodec"),
            (std::vector<std::string>{
                "INFO Check hwcodec config, status not ready yet, let's really wait",
                "INFO Check hwcodec config, wait result: Ok(ExitStatus(unix_wait_status(9)))"}));

  // The script can be used again as it stands, since a lone entry is not popped; only the result
  // of wait() changes.
  log_->clear();
  s.wait_result = ECHILD;
  run_scripted(s, run);
  EXPECT_EQ(lines("vidmora::common::hwcodec"),
            (std::vector<std::string>{
                "INFO Check hwcodec config, status not ready yet, let's really wait",
                "INFO Check hwcodec config, wait result: Err(Os { code: 10, kind: Uncategorized, "
                "message: \"No "
                "child processes\" })"}));
}

TEST_F(HwCodecRelay, FailedKillAndWaitNameTheKindOfTheSystemError) {
  // The kinds are the ones every other record of a system error shows.
  struct Case {
    int err;
    std::string debug;
  };
  const Case cases[] = {
      {EPIPE, "Os { code: 32, kind: BrokenPipe, message: \"Broken pipe\" }"},
      {ECONNRESET,
       "Os { code: 104, kind: ConnectionReset, message: \"Connection reset by peer\" }"},
      {EPERM, "Os { code: 1, kind: PermissionDenied, message: \"Operation not permitted\" }"},
  };
  for (const auto& c : cases) {
    log_->clear();
    Script s;
    s.try_waits = {{0, std::nullopt}};
    // A failed kill does not end the run: the final check and the blocking wait follow, and both
    // errors must be rendered in the same form.
    s.kill_result = c.err;
    s.wait_result = c.err;
    ProbeRun run;
    run_scripted(s, run);
    EXPECT_EQ(lines("vidmora::common::hwcodec"),
              (std::vector<std::string>{
                  "DEBUG " + c.debug +
                      ", vidmora::common::hwcodec:libs/vidmora/src/common/hwcodec:738:21",
                  "INFO Check hwcodec config, status not ready yet, let's really wait",
                  "INFO Check hwcodec config, wait result: Err(" + c.debug + ")"}));
  }
}

TEST_F(HwCodecRelay, FailedFinalCheckIsAnError) {
  Script s;
  for (int i = 0; i < 30; ++i) s.try_waits.push_back({0, std::nullopt});
  // An error at the check after the kill ends the run: there is no fallback to the blocking wait,
  // so the error line is the only one expected.
  s.try_waits.push_back({EINVAL, std::nullopt});
  ProbeRun run;
  run_scripted(s, run);
  EXPECT_EQ(lines("vidmora::common::hwcodec"),
            (std::vector<std::string>{
                "ERROR Check hwcodec config, error attempting to wait: Invalid argument (os "
                "error 22)"}));
}

TEST_F(HwCodecRelay, ChildReapedElsewhereIsNeverKilled) {
  // Its pid may have been given to another process by now.
  Script s;
  // ECHILD ends the polling at the second poll, unlike EINTR, which is passed over. The entry
  // repeats, so asking again after the pause would give the same error.
  s.try_waits = {{0, std::nullopt}, {ECHILD, std::nullopt}};
  ProbeRun run;
  run_scripted(s, run);
  EXPECT_EQ(s.kills, 0);
  EXPECT_EQ(run.sleeps, polls_then_settle(2));
  EXPECT_EQ(lines("vidmora::common::hwcodec"),
            (std::vector<std::string>{
                "ERROR Check hwcodec config, error attempting to wait: No child processes (os "
                "error 10)"}));
}

TEST_F(HwCodecRelay, NoExecutableOrNoChildMeansNothingHappens) {
  // No path, an empty one, and two that end in no file name: each must stop the worker before it
  // spawns or sleeps.
  for (std::optional<std::string> path :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("/"), std::optional<std::string>("/opt/..")}) {
    Script s;
    s.try_waits = {{0, 0}};
    ProbeRun run;
    run_scripted(s, run, path);
    EXPECT_FALSE(run.spawned);
    EXPECT_TRUE(run.sleeps.empty());
  }
  CodecProbeDeps deps = default_codec_probe_deps();
  // Here the default spawn is kept and fails on a missing program. The worker must give up without
  // polling, and the last check looks at the whole log, so no target may have a record.
  deps.executable_path = [] { return std::optional<std::string>("/nonexistent/service"); };
  std::vector<std::chrono::nanoseconds> sleeps;
  deps.sleep = [&](std::chrono::nanoseconds d) { sleeps.push_back(d); };
  run_codec_probe_with(deps);
  EXPECT_TRUE(sleeps.empty());
  EXPECT_TRUE(log_->entries().empty());
}

// The raw values follow Linux's layout: the exit code sits in the second byte, so 0x300 is exit 3;
// the low seven bits hold a terminating signal and 0x80 marks a core dump. A low byte of 0x7f
// means stopped, with the signal in the second byte.
TEST(HwCodecStatusText, RawWaitStatuses) {
  EXPECT_EQ(exit_status_text(0), "exit status: 0");
  EXPECT_EQ(exit_status_text(0x300), "exit status: 3");
  EXPECT_EQ(exit_status_text(9), "signal: 9 (SIGKILL)");
  EXPECT_EQ(exit_status_text(0x80 | SIGSEGV), "signal: 11 (SIGSEGV) (core dumped)");
  EXPECT_EQ(exit_status_text(SIGTERM), "signal: 15 (SIGTERM)");
  EXPECT_EQ(exit_status_text(34), "signal: 34");
  EXPECT_EQ(exit_status_text(0x80 | 34), "signal: 34 (core dumped)");
  EXPECT_EQ(exit_status_text((34 << 8) | 0x7f), "stopped (not terminated) by signal: 34");
}

}  // namespace
}  // namespace vidmora::common::hwcodec

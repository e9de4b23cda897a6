/*
 * Checks path joining and specification parsing directly, and the once-per-process start in child
 * processes. A child reports by exit code, 0 for success and a separate number for each failed
 * step; the parent then looks for the log file or its absence. The fixture makes a fresh directory
 * per test and works out the expected path of the log file.
 */
#include "libs/wyt_common/src/log_init/log_init.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "libs/macplat/src/invocation.h"
#include "libs/wyt_common/src/log/log.h"

namespace wyt_common::logging {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so a search for absent text proves something
// only beside one for text that must be there.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(LogInit, PushPathJoinsReplacesOrKeeps) {
  // Row by row: joined, no doubled slash, nothing to add, replaced by an absolute name, an empty
  // base kept empty.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"/h/Library/Logs/App", "service", "/h/Library/Logs/App/service"},
      {"/h/Logs/", "service", "/h/Logs/service"},
      {"/h/Logs", "", "/h/Logs"},
      {"/h/Logs", "/var/log/x", "/var/log/x"},
      {"", "service", ""},
  };
  for (const auto& [base, name, out] : cases)
    EXPECT_EQ(push_path(base, name), out) << base << " + " << name;
}

TEST(LogInit, EnvironmentValueReplacesTheDefault) {
  auto unset = log_spec_from_env(nullptr);
  ASSERT_TRUE(unset.ok());
  EXPECT_EQ(unset->default_level(), log::Level::Debug);
  EXPECT_EQ(unset->level_for("http_client"), log::Level::Warn);

  auto info = log_spec_from_env("info");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->default_level(), log::Level::Info);
  // A value replaces the default as a whole, so the lowered level of http_client is gone too.
  EXPECT_TRUE(info->modules().empty());

  // Not UTF-8: read as if unset.
  auto bad_text = log_spec_from_env("\xff\xfe");
  ASSERT_TRUE(bad_text.ok());
  EXPECT_EQ(bad_text->default_level(), log::Level::Debug);

  // Valid UTF-8 that is no specification is an error and does not fall back to the default.
  EXPECT_FALSE(log_spec_from_env("bogus").ok());
}

// Each case starts logging in a child process, since that happens once per
// process, and looks at the files afterwards.
class LogInitProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the template must be a writable array.
    char tmpl[] = "/tmp/log_init_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    file_ = root_ / "service" /
            (log::program_stem(macplat::invocation_name().value_or("")) + "_rCURRENT.log");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_, file_;
};

TEST_F(LogInitProcess, DefaultSpecificationWritesDebugButNotTrace) {
  // Logging is synchronous here, so the records are written before _exit, which runs no
  // destructors.
  EXPECT_EXIT(
      {
        unsetenv(kLogEnvVar);
        auto handle = init_log_in(false, "service", root_.string());
        if (!handle) _exit(10);
        if (init_log_in(false, "service", root_.string())) _exit(11);
        if (init_log(true, "other")) _exit(14);
        handle.reset();                                // the logger stays registered
        if (fs::exists(root_ / "service")) _exit(12);  // nothing before the first record
        if (log::max_level() != log::Level::Debug) _exit(13);
        LOG_DEBUG("libtessarel::ipc", "debug written");
        LOG_TRACE("libtessarel::ipc", "trace dropped");
        LOG_INFO("http_client", "lowered info dropped");
        LOG_WARN("rtc_media", "lowered warn written");
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::string text = read_file(file_);
  EXPECT_NE(text.find("] DEBUG [libs/wyt_common/src/log_init/log_init_test.cc:"), std::string::npos)
      << text;
  EXPECT_NE(text.find("] debug written\n"), std::string::npos);
  EXPECT_NE(text.find("] lowered warn written\n"), std::string::npos);
  // The trace record and the info record of http_client both say "dropped", so one search covers
  // them.
  EXPECT_EQ(text.find("dropped"), std::string::npos);
}

TEST_F(LogInitProcess, InfoFromTheEnvironmentDropsDebug) {
  EXPECT_EXIT(
      {
        setenv(kLogEnvVar, "info", 1);
        if (!init_log_in(false, "service", root_.string())) _exit(10);
        LOG_DEBUG("libtessarel::ipc", "debug dropped");
        LOG_INFO("libtessarel::ipc", "info written");
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::string text = read_file(file_);
  EXPECT_NE(text.find("] INFO ["), std::string::npos);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
}

TEST_F(LogInitProcess, UnreadableSpecificationTurnsLoggingOffForGood) {
  // The failed parse returns inside the once guard before a logger exists, so the later good value
  // is not read.
  EXPECT_EXIT(
      {
        setenv(kLogEnvVar, "info/(", 1);
        if (init_log_in(false, "service", root_.string())) _exit(10);
        // No second chance, not even with a good value.
        setenv(kLogEnvVar, "info", 1);
        if (init_log_in(false, "service", root_.string())) _exit(11);
        LOG_ERROR("libtessarel::ipc", "never written");
        _exit(log::current_logger() == nullptr ? 0 : 12);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(fs::exists(root_ / "service"));
}

TEST_F(LogInitProcess, AnotherRegisteredLoggerKeepsItsPlace) {
  // The variable is cleared so that the specification parses and the start gets as far as
  // registration, where the capturing logger already holds the place; the file logger is then
  // deleted without having made its directory.
  EXPECT_EXIT(
      {
        unsetenv(kLogEnvVar);
        log::CaptureLogger capture;
        if (init_log_in(false, "service", root_.string())) _exit(10);
        LOG_INFO("libtessarel::ipc", "captured");
        _exit(capture.contains("captured") ? 0 : 11);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(fs::exists(root_ / "service"));
}

}  // namespace
}  // namespace wyt_common::logging

// Test helpers for the configuration files: a fresh HOME per test, file
// reading and writing, and a captured log.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libs/wyt_common/src/base/bytes.h"
#include "libs/wyt_common/src/base/sodium_init.h"
#include "libs/wyt_common/src/config/config_record.h"
#include "libs/wyt_common/src/config/password_security.h"
#include "libs/wyt_common/src/log/log.h"
#include "libs/wyt_common/src/testing/process_config.h"

namespace wyt_common::config::testing {

// UBSan's vptr check, built beside ASan, opens a pipe of its own to look at
// memory, so with no descriptor free it reports every virtual call. Tests
// that take every descriptor run in the other builds.
#if defined(__SANITIZE_ADDRESS__)
#define WYT_SKIP_IN_VPTR_CHECKED_BUILD() \
  GTEST_SKIP() << "the vptr check needs a free descriptor; runs in the default and tsan builds"
#else
#define WYT_SKIP_IN_VPTR_CHECKED_BUILD() (void)0
#endif

// While it lives, the process has no free file descriptor: the soft limit is
// lowered and every descriptor below it is taken. Each open then fails with
// EMFILE, as when a daemon's connections use up its limit.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    // Low enough to fill at once, above what the process holds already.
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::fcntl(2, F_DUPFD_CLOEXEC, 0)) >= 0;) held_.push_back(fd);
    full_ = errno == EMFILE;
  }
  ~NoFreeDescriptors() { release(); }
  void release() {
    for (int fd : held_) ::close(fd);
    held_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  // True when the table was filled up to the limit.
  bool full() const { return full_; }

 private:
  bool full_ = false;
  rlimit saved_{};
  std::vector<int> held_;
};

// A fresh temporary directory set as HOME for the life of the fixture, and the
// configuration a fresh process has (see reset_process_config) at its start and
// end, whatever ran before it in the same process.
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/wyt-config-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    ::setenv("HOME", home_.c_str(), 1);
    wyt_common::testing::reset_process_config();
    log_.clear();  // what the reset logged is no test's
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
    // With the home gone nothing is read back from this test's files.
    wyt_common::testing::reset_process_config();
  }

  const std::string& home() const { return home_; }
  // The configuration directory under the default names.
  std::string config_dir() const {
    return home_ + "/Library/Preferences/com.pelvarin.PelVarin-Remote";
  }
  std::string config_path(const std::string& suffix) const {
    return config_dir() + "/PelVarin Remote" + suffix + ".toml";
  }

  static void write_file(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
  }
  static std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }
  static unsigned mode_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  struct FileId {
    ino_t ino = 0;
    timespec mtime{};
    bool operator==(const FileId& o) const {
      return ino == o.ino && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
  };
  static FileId file_id(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {st.st_ino, st.st_mtim};
  }
  // Names in `dir`, sorted.
  static std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  log::CaptureLogger log_{log::Level::Trace};

 private:
  std::string home_;
};

// TempHome plus a fixed machine identifier and device-ID sources, installed
// before any process-wide state is touched, and the platform's put back at the
// end.
class StoreTest : public TempHome {
 protected:
  void TearDown() override {
    TempHome::TearDown();
    // The sources installed refer to this fixture.
    password_security::set_machine_uid_source({});
    set_device_id_source({});
  }
  void SetUp() override {
    TempHome::SetUp();
    ensure_sodium();
    password_security::MachineUidSource m;
    m.read = []() -> Result<std::string> {
      return std::string("5E1F3C2A-0B4D-4E6F-8A9B-C0D1E2F3A4B5");
    };
    m.sleep = [](std::chrono::milliseconds) {};
    m.effective_user_name = []() { return std::optional<std::string>("tester"); };
    password_security::set_machine_uid_source(std::move(m));
    DeviceIdSource d;
    d.host_name = [this]() -> Result<std::string> {
      if (host_name_.empty()) return Err("no host name here");
      return host_name_;
    };
    d.hardware_addresses = [this]() -> std::optional<std::vector<Bytes>> { return addresses_; };
    set_device_id_source(std::move(d));
  }

  std::vector<std::string> messages_at(log::Level level) const {
    std::vector<std::string> out;
    for (const auto& e : log_.entries())
      if (e.level == level) out.push_back(e.message);
    return out;
  }
  size_t count_message(const std::string& m) const {
    size_t n = 0;
    for (const auto& e : log_.entries()) n += e.message == m;
    return n;
  }

  std::string host_name_ = "test host";
  std::optional<std::vector<Bytes>> addresses_ =
      std::vector<Bytes>{Bytes{0, 0, 0, 0, 0, 0}, Bytes{0, 0, 0, 0, 1, 2}};
};

}  // namespace wyt_common::config::testing

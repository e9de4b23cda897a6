// Stores of the configuration files that fail or are cut short, driven
// through the running service: a failing file-system operation (through a
// preloaded shim), kill -9 in the middle of a replacement stream, a full or
// read-only home, a broken home, records that appear after an empty
// directory was read, and a machine identifier that goes away and
// comes back.
// Whatever happens, the files parse, hold no secret in clear, and hold every
// replacement the service acknowledged; what the service serves is what a
// restart serves.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libs/wyt_common/src/config/config_file.h"
#include "tests/e2e_harness.h"

namespace fs = std::filesystem;
using e2e::kRequest;
using e2e::reply_body;
using e2e::Service;
using e2e::text_member;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr const char* kPinPrefix = "pin-in-clear-";
constexpr const char* kProxyPasswordPrefix = "proxy-pw-in-clear-";

std::string replaced(std::string s, const std::string& from, const std::string& to) {
  auto p = s.find(from);
  EXPECT_NE(p, std::string::npos) << from << " in " << s;
  if (p != std::string::npos) s.replace(p, from.size(), to);
  return s;
}

// The Config and Config2 halves of a SyncConfig pair as the service sends it.
std::pair<std::string, std::string> halves(const std::string& body) {
  auto p = body.find(R"(,{"rendezvous_server")");
  if (p == std::string::npos) return {};
  return {body.substr(0, p), body.substr(p)};
}

// A replacement of the records as first fetched (both empty of options and
// secrets) that changes both: a key-confirmation entry in Config, an option,
// the PIN and the proxy password in Config2, all carrying `tag`.
std::string replacement(const std::string& fetched, const std::string& tag) {
  std::string s =
      replaced(fetched, R"("keys_confirmed":{})", R"("keys_confirmed":{"k)" + tag + R"(":true})");
  s = replaced(s, R"("unlock_pin":"")",
               R"("unlock_pin":")" + std::string(kPinPrefix) + tag + R"(")");
  s = replaced(s, R"("socks":null)",
               R"("socks":{"proxy":"p.test:1080","username":"u","password":")" +
                   std::string(kProxyPasswordPrefix) + tag + R"("})");
  return replaced(s, R"("options":{})", R"("options":{"step":")" + tag + R"("})");
}

bool is_ack(const e2e::RunResult& r) {
  return r.lines.size() == 2 && reply_body(r.lines[1]) == kRequest;
}

class StoreFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "the service's channel admits only root and the console user";
  }

  std::string fetch() {
    auto r = svc.client({"send", kRequest, "recv"});
    EXPECT_EQ(r.lines.size(), 2u);
    std::string body = r.lines.size() == 2 ? reply_body(r.lines[1]) : std::string();
    EXPECT_THAT(body, ::testing::StartsWith(R"({"t":"SyncConfig","c":[{)"));
    return body;
  }

  // Both files are there, parse as TOML and hold no secret in clear.
  void expect_files_sound() {
    for (const char* suffix : {"", "2"}) {
      const std::string path = svc.config_path(suffix);
      const std::string text = Service::read_file(path);
      ASSERT_FALSE(text.empty()) << path;
      EXPECT_TRUE(wyt_common::config::parse_config_text(text).ok()) << path << "\n" << text;
      EXPECT_THAT(text, Not(HasSubstr(kPinPrefix))) << path;
      EXPECT_THAT(text, Not(HasSubstr(kProxyPasswordPrefix))) << path;
    }
  }

  // Names in the configuration directory that are temporary files of a store.
  std::vector<std::string> temporary_files() {
    std::vector<std::string> out;
    const std::string dir = fs::path(svc.config_path("")).parent_path();
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename();
      if (name.find("_ThreadId(") != std::string::npos) out.push_back(name);
    }
    return out;
  }

  // Starts the service, stores a first replacement and returns what it then
  // serves; the service keeps running.
  std::string start_with_first_replacement() {
    EXPECT_GT(svc.start(), 0);
    initial = fetch();
    EXPECT_TRUE(is_ack(svc.client({"send", replacement(initial, "old"), "recv"})));
    return fetch();
  }

  // The bytes of both files.
  std::pair<std::string, std::string> stored_bytes() {
    return {Service::read_file(svc.config_path("")), Service::read_file(svc.config_path("2"))};
  }

  // Names in the configuration directory that a store moved aside.
  std::vector<std::string> moved_aside() {
    std::vector<std::string> out;
    const std::string dir = fs::path(svc.config_path("")).parent_path();
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename();
      if (name.find(".bad-") != std::string::npos) out.push_back(name);
    }
    return out;
  }

  void restart(std::vector<std::string> env = {}) {
    svc.kill_service(SIGKILL);
    ASSERT_GT(svc.start(std::move(env)), 0);
  }

  Service svc;
  std::string initial;
};

// --- one failing operation per store ------------------------------------------

struct Fault {
  const char* op;
  const char* stem;
  const char* mode;
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.op << " " << f.stem << " " << f.mode; }

std::string fault_name(const ::testing::TestParamInfo<Fault>& info) {
  std::string stem = info.param.stem;
  return std::string(info.param.op) + "_" + (stem.back() == '2' ? "config2" : "config") + "_" +
         info.param.mode;
}

class StoreFaultAt : public StoreFaults, public ::testing::WithParamInterface<Fault> {};

TEST_P(StoreFaultAt, AcknowledgedMeansStoredAndServedMeansWhatARestartServes) {
  const Fault f = GetParam();
  const std::string old_served = start_with_first_replacement();
  restart({std::string("LD_PRELOAD=") + WYT_FAULT_SHIM, std::string("WYT_FAULT_FILE=") + f.stem,
           std::string("WYT_FAULT_OP=") + f.op, std::string("WYT_FAULT_MODE=") + f.mode,
           "ASAN_OPTIONS=verify_asan_link_order=0"});
  ASSERT_EQ(fetch(), old_served);
  const std::string next = replacement(initial, "new");
  const bool acked = is_ack(svc.client({"send", next, "recv"}));

  std::string served_after;
  if (std::string(f.mode) == "eio") {
    served_after = fetch();
    if (acked) {
      EXPECT_EQ(served_after, next);
    }
  } else {
    EXPECT_FALSE(acked);
    EXPECT_GE(svc.wait_exit(), 0) << "the shim ends the service at the operation";
  }
  restart();
  expect_files_sound();
  const std::string after_restart = fetch();
  if (acked) {
    EXPECT_EQ(after_restart, next);
  }
  if (!served_after.empty()) {
    EXPECT_EQ(after_restart, served_after);
  }
  // Each file holds its old or its new record, never anything else.
  auto [config, config2] = halves(after_restart);
  EXPECT_THAT(config, ::testing::AnyOf(halves(old_served).first, halves(next).first));
  EXPECT_THAT(config2, ::testing::AnyOf(halves(old_served).second, halves(next).second));

  // The next store goes through, and leaves no temporary file behind.
  const std::string last = replacement(initial, "last");
  ASSERT_TRUE(is_ack(svc.client({"send", last, "recv"})));
  EXPECT_EQ(fetch(), last);
  EXPECT_THAT(temporary_files(), ::testing::IsEmpty());
  restart();
  EXPECT_EQ(fetch(), last);
}

std::vector<Fault> all_faults() {
  std::vector<Fault> out;
  for (const char* mode : {"eio", "kill"})
    for (const char* stem : {"PelVarin Remote", "PelVarin Remote2"})
      for (const char* op : {"open", "fchmod", "write", "fsync", "rename", "dirfsync"})
        out.push_back({op, stem, mode});
  return out;
}

INSTANTIATE_TEST_SUITE_P(EachOperation, StoreFaultAt, ::testing::ValuesIn(all_faults()),
                         fault_name);

// A store cut short by kill -9 leaves its temporary file; the next store of
// that file removes it.
TEST_F(StoreFaults, TemporaryFileOfAKilledStoreIsGoneAfterTheNextStore) {
  start_with_first_replacement();
  restart({std::string("LD_PRELOAD=") + WYT_FAULT_SHIM, "WYT_FAULT_FILE=PelVarin Remote2",
           "WYT_FAULT_OP=write", "WYT_FAULT_MODE=kill", "ASAN_OPTIONS=verify_asan_link_order=0"});
  fetch();
  EXPECT_FALSE(is_ack(svc.client({"send", replacement(initial, "new"), "recv"})));
  EXPECT_GE(svc.wait_exit(), 0);
  ASSERT_THAT(temporary_files(), Not(::testing::IsEmpty()));
  restart();
  fetch();
  ASSERT_TRUE(is_ack(svc.client({"send", replacement(initial, "last"), "recv"})));
  EXPECT_THAT(temporary_files(), ::testing::IsEmpty());
}

// --- kill -9 at random moments of a replacement stream -------------------------

TEST_F(StoreFaults, KillLoopNeverLosesAnAcknowledgedReplacement) {
  constexpr int kRounds = 200;
  constexpr int kStream = 20;
  ASSERT_GT(svc.start(), 0);
  initial = fetch();
  std::mt19937 random(20261226);
  std::uniform_int_distribution<int> delay_us(0, 40000);
  long last_acked = -1;
  long next_seq = 0;
  for (int round = 0; round < kRounds; ++round) {
    // One replacement surely acknowledged before the kill, so that every
    // round has one to find after the restart.
    ASSERT_TRUE(
        is_ack(svc.client({"send", replacement(initial, std::to_string(next_seq)), "recv"})))
        << "round " << round;
    last_acked = next_seq++;
    std::vector<std::string> steps;
    const long first = next_seq;
    for (int i = 0; i < kStream; ++i) {
      steps.insert(steps.end(), {"send", replacement(initial, std::to_string(next_seq++)), "recv"});
    }
    e2e::RunResult stream;
    std::thread client([&] { stream = svc.client(steps); });
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    svc.kill_service(SIGKILL);
    client.join();
    for (size_t i = 1; i < stream.lines.size() && reply_body(stream.lines[i]) == kRequest; ++i)
      last_acked = first + static_cast<long>(i) - 1;

    ASSERT_GT(svc.start(), 0) << "round " << round;
    expect_files_sound();
    const std::string now = fetch();
    auto p = now.find(R"("step":")");
    ASSERT_NE(p, std::string::npos)
        << "round " << round << ": acknowledged " << last_acked << ", served " << now;
    // The first load after the restart removes what the killed store left.
    EXPECT_THAT(temporary_files(), ::testing::IsEmpty()) << "round " << round;
    const long stored = std::stol(now.substr(p + 8));
    ASSERT_GE(stored, last_acked) << "round " << round;
    ASSERT_LT(stored, next_seq) << "round " << round;
    if (HasFailure()) break;
  }
}

// --- Config put back when Config2 cannot be stored ----------------------------

TEST_F(StoreFaults, AReplacementWhoseSecondHalfFailsLeavesTheOldPair) {
  const std::string old_served = start_with_first_replacement();
  const auto old_bytes = stored_bytes();
  for (const char* op : {"write", "rename"}) {
    SCOPED_TRACE(op);
    restart({std::string("LD_PRELOAD=") + WYT_FAULT_SHIM, "WYT_FAULT_FILE=PelVarin Remote2",
             std::string("WYT_FAULT_OP=") + op, "WYT_FAULT_MODE=eio",
             "ASAN_OPTIONS=verify_asan_link_order=0"});
    EXPECT_FALSE(is_ack(svc.client({"send", replacement(initial, "new"), "recv"})));
    EXPECT_EQ(fetch(), old_served);
    restart();
    EXPECT_EQ(fetch(), old_served);
  }
  // Config's file holds the old record again (its bytes may differ: a store
  // writes the record whole).
  EXPECT_EQ(stored_bytes().second, old_bytes.second);
}

// --- durable directories and the directory sync after the rename -------------

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Every directory the first store makes is entered durably in its parent
// before a file is renamed into it.
TEST_F(StoreFaults, FirstStoreSyncsTheParentOfEveryDirectoryItMakes) {
  const std::string trace = svc.root() + "/trace";
  ASSERT_GT(svc.start({std::string("LD_PRELOAD=") + WYT_FAULT_SHIM,
                       "WYT_FAULT_FILE=PelVarin Remote2", "WYT_FAULT_OP=none",
                       "WYT_FAULT_TRACE=" + trace, "ASAN_OPTIONS=verify_asan_link_order=0"}),
            0);
  initial = fetch();
  ASSERT_TRUE(is_ack(svc.client({"send", replacement(initial, "first"), "recv"})));
  const std::string config_dir = fs::path(svc.config_path("")).parent_path();
  const std::string log_dir = svc.home() + "/Library/Logs";
  const std::vector<std::string> steps = lines_of(Service::read_file(trace));
  size_t first_rename = steps.size();
  for (size_t i = 0; i < steps.size() && first_rename == steps.size(); ++i)
    if (steps[i].starts_with("rename ")) first_rename = i;
  ASSERT_LT(first_rename, steps.size()) << Service::read_file(trace);
  std::vector<std::string> made;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (!steps[i].starts_with("mkdir ")) continue;
    const std::string dir = steps[i].substr(6);
    // Only the configuration directory's chain; what the log start made
    // (Library) is not a store's.
    if (!(config_dir == dir || config_dir.starts_with(dir + "/"))) continue;
    if (log_dir.starts_with(dir + "/")) continue;
    ASSERT_LT(i, first_rename) << "made after the first store: " << dir;
    made.push_back(dir);
    const std::string synced = "fsync " + fs::path(dir).parent_path().string();
    EXPECT_NE(std::find(steps.begin() + static_cast<long>(i),
                        steps.begin() + static_cast<long>(first_rename), synced),
              steps.begin() + static_cast<long>(first_rename))
        << "parent of " << dir << " not synced before the first rename\n"
        << Service::read_file(trace);
  }
  // Preferences and the folder itself.
  EXPECT_EQ(made.size(), 2u) << Service::read_file(trace);
}

struct DirSyncFaults {
  int failures;
  size_t warnings;
};

void PrintTo(const DirSyncFaults& f, std::ostream* os) { *os << f.failures << " failures"; }

class DirectorySyncFails : public StoreFaults,
                           public ::testing::WithParamInterface<DirSyncFaults> {};

// The replacement is in its file once renamed, so it is acknowledged either
// way; the sync is tried once more, and a sync that cannot be had is said.
TEST_P(DirectorySyncFails, IsTriedAgainAndSaidWhenItStillFails) {
  const DirSyncFaults f = GetParam();
  start_with_first_replacement();
  const std::string trace = svc.root() + "/trace";
  restart({std::string("LD_PRELOAD=") + WYT_FAULT_SHIM, "WYT_FAULT_FILE=PelVarin Remote2",
           "WYT_FAULT_OP=dirfsync", "WYT_FAULT_MODE=eio",
           "WYT_FAULT_COUNT=" + std::to_string(f.failures), "WYT_FAULT_TRACE=" + trace,
           "ASAN_OPTIONS=verify_asan_link_order=0"});
  const std::string warning = "Failed to sync configuration directory";
  const size_t before = svc.log_count(warning);
  const std::string next = replacement(initial, "new");
  ASSERT_TRUE(is_ack(svc.client({"send", next, "recv"})));
  EXPECT_EQ(fetch(), next);
  if (f.warnings > 0) {
    EXPECT_TRUE(svc.wait_for_log(warning, before + f.warnings));
  } else {
    // The second try went through: the directory was synced after the rename.
    const std::vector<std::string> steps = lines_of(Service::read_file(trace));
    const std::string config_dir = fs::path(svc.config_path("")).parent_path();
    auto rename = std::find(steps.begin(), steps.end(), "rename " + svc.config_path("2"));
    ASSERT_NE(rename, steps.end()) << Service::read_file(trace);
    EXPECT_NE(std::find(rename, steps.end(), "fsync " + config_dir), steps.end())
        << Service::read_file(trace);
  }
  svc.kill_service(SIGKILL);
  EXPECT_EQ(svc.log_count(warning), before + f.warnings);
  restart();
  EXPECT_EQ(fetch(), next);
}

INSTANTIATE_TEST_SUITE_P(OnceOrTwice, DirectorySyncFails,
                         ::testing::Values(DirSyncFaults{1, 0}, DirSyncFaults{2, 1}));

// --- a home that is broken when the service starts ---------------------------

struct BrokenHome {
  const char* name;
  // The path that is put out of the way and what stands in its place.
  const char* moved;  // relative to the home; "" for the home itself
  enum { kFile, kLoop, kDangling } stand_in;
};

void PrintTo(const BrokenHome& b, std::ostream* os) { *os << b.name; }

class BrokenHomeAtStart : public StoreFaults, public ::testing::WithParamInterface<BrokenHome> {
 protected:
  std::string moved_path() const {
    const std::string rel = GetParam().moved;
    return rel.empty() ? svc.home() : svc.home() + "/" + rel;
  }
  void break_home() {
    const std::string p = moved_path();
    ASSERT_EQ(::rename(p.c_str(), (p + ".real").c_str()), 0) << std::strerror(errno);
    switch (GetParam().stand_in) {
      case BrokenHome::kFile:
        std::ofstream(p) << "not a directory\n";
        break;
      case BrokenHome::kLoop:
        ASSERT_EQ(::symlink(p.c_str(), p.c_str()), 0) << std::strerror(errno);
        break;
      case BrokenHome::kDangling:
        ASSERT_EQ(::symlink((svc.root() + "/unmounted/home").c_str(), p.c_str()), 0)
            << std::strerror(errno);
        break;
    }
  }
  void restore_home() {
    const std::string p = moved_path();
    ASSERT_EQ(::unlink(p.c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(::rename((p + ".real").c_str(), p.c_str()), 0) << std::strerror(errno);
  }
};

// While the home is broken the records are unavailable, not defaults: nothing
// is served, nothing acknowledged, nothing moved aside or written. Once it is
// back, the next request reads the records as they are.
TEST_P(BrokenHomeAtStart, ServesAndStoresNothingUntilTheHomeIsBack) {
  const std::string old_served = start_with_first_replacement();
  svc.kill_service(SIGKILL);
  const auto old_bytes = stored_bytes();
  break_home();
  ASSERT_GT(svc.start(), 0);
  for (int i = 0; i < 2; ++i) {
    auto r = svc.client({"send", kRequest, "recv"});
    EXPECT_TRUE(r.lines.size() < 2 || reply_body(r.lines[1]).empty())
        << "served while the home is broken: " << r.lines.back();
  }
  EXPECT_FALSE(is_ack(svc.client({"send", replacement(initial, "broken"), "recv"})));
  restore_home();
  EXPECT_EQ(stored_bytes(), old_bytes);
  EXPECT_EQ(fetch(), old_served);
  EXPECT_EQ(stored_bytes(), old_bytes);
  EXPECT_THAT(moved_aside(), ::testing::IsEmpty());
  const std::string next = replacement(initial, "back");
  ASSERT_TRUE(is_ack(svc.client({"send", next, "recv"})));
  EXPECT_EQ(fetch(), next);
  restart();
  EXPECT_EQ(fetch(), next);
  expect_files_sound();
}

INSTANTIATE_TEST_SUITE_P(
    EachWay, BrokenHomeAtStart,
    ::testing::Values(BrokenHome{"HomeIsAFile", "", BrokenHome::kFile},
                      BrokenHome{"LibraryIsAFile", "Library", BrokenHome::kFile},
                      BrokenHome{"HomeIsALinkLoop", "", BrokenHome::kLoop},
                      BrokenHome{"HomeIsADanglingLink", "", BrokenHome::kDangling}),
    [](const ::testing::TestParamInfo<BrokenHome>& info) { return info.param.name; });

// --- records that appear after the service read the directory empty ---------

// How the real files come back over the empty directory the service read.
enum class Arrival { kMountedOver, kRestored };

void PrintTo(Arrival a, std::ostream* os) {
  *os << (a == Arrival::kMountedOver ? "MountedOver" : "Restored");
}

class FilesAppearLater : public StoreFaults, public ::testing::WithParamInterface<Arrival> {};

// The service read the configuration directory while it was empty (a volume
// not mounted yet, a restore not done) and served defaults; the real files
// then appear. A replacement built on the defaults is never written over
// them: it is not acknowledged, the files stay as they are, the next request
// serves the real records, and a replacement made after that is stored.
TEST_P(FilesAppearLater, AreNeverOverwrittenByAReplacementBuiltOnDefaults) {
  ASSERT_TRUE(e2e::has_private_tmp()) << "needs a private mount namespace";
  const std::string old_served = start_with_first_replacement();
  svc.kill_service(SIGKILL);
  const auto old_bytes = stored_bytes();
  const std::string dir = fs::path(svc.config_path("")).parent_path();
  const std::string held = svc.root() + "/held";
  ASSERT_EQ(::rename(dir.c_str(), held.c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_GT(svc.start(), 0);
  const std::string defaults = fetch();
  ASSERT_NE(defaults, old_served);
  if (GetParam() == Arrival::kMountedOver) {
    ASSERT_EQ(::mount(held.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
  } else {
    ASSERT_EQ(::rename(dir.c_str(), (dir + ".empty").c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(::rename(held.c_str(), dir.c_str()), 0) << std::strerror(errno);
  }
  ASSERT_EQ(stored_bytes(), old_bytes);
  EXPECT_FALSE(is_ack(svc.client({"send", replacement(defaults, "lost"), "recv"})));
  EXPECT_EQ(stored_bytes(), old_bytes);
  EXPECT_THAT(moved_aside(), ::testing::IsEmpty());
  EXPECT_EQ(fetch(), old_served);
  EXPECT_EQ(stored_bytes(), old_bytes);
  const std::string next = replacement(initial, "after");
  ASSERT_TRUE(is_ack(svc.client({"send", next, "recv"})));
  EXPECT_EQ(fetch(), next);
  restart();
  EXPECT_EQ(fetch(), next);
  expect_files_sound();
  svc.kill_service(SIGKILL);
  if (GetParam() == Arrival::kMountedOver) ::umount2(dir.c_str(), MNT_DETACH);
}

INSTANTIATE_TEST_SUITE_P(EachWay, FilesAppearLater,
                         ::testing::Values(Arrival::kMountedOver, Arrival::kRestored),
                         [](const ::testing::TestParamInfo<Arrival>& info) {
                           return info.param == Arrival::kMountedOver ? "MountedOver" : "Restored";
                         });

// --- a full home and a read-only home -----------------------------------------

// Fills the file system of `dir` until nothing more can be written.
void fill(const std::string& dir) {
  int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::string block(4096, 'x');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  while (::write(fd, block.data(), 1) > 0) {
  }
  ::close(fd);
  // And every inode: a store needs one for its temporary file.
  for (int i = 0;; ++i) {
    int e = ::open((dir + "/i" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (e < 0) break;
    ::close(e);
  }
}

TEST_F(StoreFaults, FullHomeRefusesTheReplacementAndServesWhatIsStored) {
  ASSERT_TRUE(e2e::has_private_tmp()) << "needs a private mount namespace";
  ASSERT_EQ(::mount("tmpfs", svc.home().c_str(), "tmpfs", 0, "size=1m,nr_inodes=64,mode=0755"), 0)
      << std::strerror(errno);
  const std::string old_served = start_with_first_replacement();
  fill(svc.home());
  EXPECT_FALSE(is_ack(svc.client({"send", replacement(initial, "new"), "recv"})));
  EXPECT_EQ(fetch(), old_served);
  restart();
  EXPECT_EQ(fetch(), old_served);
  expect_files_sound();
  fs::remove(svc.home() + "/filler");
  for (int i = 0; fs::remove(svc.home() + "/i" + std::to_string(i)); ++i) {
  }
  const std::string next = replacement(initial, "new");
  EXPECT_TRUE(is_ack(svc.client({"send", next, "recv"})));
  restart();
  EXPECT_EQ(fetch(), next);
  svc.kill_service(SIGKILL);
  ::umount2(svc.home().c_str(), MNT_DETACH);
}

TEST_F(StoreFaults, ReadOnlyHomeRefusesTheReplacementAndServesWhatIsStored) {
  ASSERT_TRUE(e2e::has_private_tmp()) << "needs a private mount namespace";
  const std::string old_served = start_with_first_replacement();
  const char* home = svc.home().c_str();
  ASSERT_EQ(::mount(home, home, nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, home, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  EXPECT_FALSE(is_ack(svc.client({"send", replacement(initial, "new"), "recv"})));
  EXPECT_EQ(fetch(), old_served);
  restart();
  EXPECT_EQ(fetch(), old_served);
  ASSERT_EQ(::mount(nullptr, home, nullptr, MS_REMOUNT | MS_BIND, nullptr), 0)
      << std::strerror(errno);
  const std::string next = replacement(initial, "new");
  EXPECT_TRUE(is_ack(svc.client({"send", next, "recv"})));
  restart();
  EXPECT_EQ(fetch(), next);
  expect_files_sound();
  svc.kill_service(SIGKILL);
  ::umount2(home, MNT_DETACH);
}

// --- the machine identifier away and back ------------------------------------

std::string toml_line(const std::string& text, const std::string& key) {
  auto p = text.find(key + " = ");
  if (p == std::string::npos) return "<none>";
  return text.substr(p, text.find('\n', p) - p);
}

TEST_F(StoreFaults, DeviceIdSurvivesTheIdentifierGoingAwayAndComingBack) {
  ASSERT_TRUE(e2e::has_private_tmp()) << "needs a private mount namespace";
  ASSERT_EQ(::access("/etc/machine-id", R_OK), 0) << "the identifier this service reads here";
  const std::string old_served = start_with_first_replacement();
  const std::string id = text_member(old_served, "id");
  ASSERT_FALSE(id.empty());
  const std::string enc_id_line = toml_line(Service::read_file(svc.config_path("")), "enc_id");
  svc.kill_service(SIGKILL);
  const auto old_bytes = stored_bytes();

  // Away: an empty file in its place reads as no identifier.
  const std::string empty = svc.root() + "/no-machine-id";
  { std::ofstream(empty).flush(); }
  ASSERT_EQ(::mount(empty.c_str(), "/etc/machine-id", nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);
  ASSERT_GT(svc.start(), 0);
  const size_t regenerated = svc.log_count("ID is invalid, generating new one");
  // The PIN and the proxy password were sealed under the identifier: what
  // could be served is their ciphertext, which a client would take for the
  // secret and send back. The records are unavailable instead, and a
  // replacement is not taken.
  auto away = svc.client({"send", kRequest, "recv"});
  EXPECT_TRUE(away.lines.size() < 2 || reply_body(away.lines[1]).empty()) << away.lines.back();
  EXPECT_FALSE(is_ack(
      svc.client({"send", replaced(old_served, R"("step":"old")", R"("step":"away")"), "recv"})));
  svc.kill_service(SIGKILL);
  EXPECT_EQ(toml_line(Service::read_file(svc.config_path("")), "enc_id"), enc_id_line);
  // Config may have gained a key pair, made to stand in for the identifier.
  EXPECT_EQ(stored_bytes().second, old_bytes.second);
  EXPECT_EQ(svc.log_count("ID is invalid, generating new one"), regenerated);
  ASSERT_EQ(::umount2("/etc/machine-id", 0), 0) << std::strerror(errno);

  // Back: the same ID and records (the key pair a background store of the
  // first run may have added meanwhile aside).
  ASSERT_GT(svc.start(), 0);
  const std::string back = fetch();
  EXPECT_EQ(text_member(back, "id"), id);
  EXPECT_EQ(halves(back).second, halves(old_served).second);
  expect_files_sound();
}

// Without the identifier the secrets and the ID are sealed under the device
// key pair. A read of the Config file that fails once, wherever it falls, never
// makes a new pair in its place: what is served is the stored records, or
// nothing, and the next request serves them.
TEST_F(StoreFaults, AReadFailingOnceWithoutTheIdentifierMakesNoKeyPair) {
  ASSERT_TRUE(e2e::has_private_tmp()) << "needs a private mount namespace";
  const std::string empty = svc.root() + "/no-machine-id";
  { std::ofstream(empty).flush(); }
  ASSERT_EQ(::mount(empty.c_str(), "/etc/machine-id", nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);
  const std::string served = start_with_first_replacement();
  ASSERT_EQ(text_member(served, "unlock_pin"), std::string(kPinPrefix) + "old") << served;
  ASSERT_FALSE(text_member(served, "id").empty()) << served;
  svc.kill_service(SIGKILL);
  const auto bytes = stored_bytes();
  // Each load reads the file twice (its bytes, then the end).
  for (int nth = 1; nth <= 10; ++nth) {
    SCOPED_TRACE("read " + std::to_string(nth) + " fails");
    ASSERT_GT(svc.start({std::string("LD_PRELOAD=") + WYT_FAULT_SHIM,
                         "WYT_FAULT_FILE=PelVarin Remote", "WYT_FAULT_OP=read",
                         "WYT_FAULT_MODE=eio", "WYT_FAULT_NTH=" + std::to_string(nth),
                         "ASAN_OPTIONS=verify_asan_link_order=0"}),
              0);
    bool recovered = false;
    for (int i = 0; i < 3 && !recovered; ++i) {
      auto r = svc.client({"send", kRequest, "recv"});
      if (r.lines.size() < 2 || reply_body(r.lines[1]).empty()) continue;
      EXPECT_EQ(reply_body(r.lines[1]), served);
      recovered = true;
    }
    EXPECT_TRUE(recovered);
    svc.kill_service(SIGKILL);
    EXPECT_EQ(stored_bytes(), bytes);
    if (HasFailure()) break;
  }
  ASSERT_EQ(::umount2("/etc/machine-id", 0), 0) << std::strerror(errno);
}

}  // namespace

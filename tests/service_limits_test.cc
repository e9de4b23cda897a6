// What one peer can make the service spend, tried with real peers against the
// running service: log records repeated at will, frames announced far beyond
// any message, a message too large to be held in memory, and connections held
// idle by one account; and the client end, which tells a server of another
// account nothing.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e_harness.h"

namespace fs = std::filesystem;
using e2e::kRequest;
using e2e::reply_body;
using e2e::Service;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

namespace {

constexpr const char* kNobody = "65534";
constexpr const char* kSuppressed = " (suppressed ";
// An address space the idle service fits in with room to spare, and a
// replacement (under the frame limit) whose reading and storing does not.
constexpr uint64_t kAddressSpace = uint64_t{144} << 20;
constexpr uint64_t kReplacement = uint64_t{15} << 20;

// A child process, its standard input and output through pipes.
class Proc {
 public:
  // Runs `argv` with the environment `env`, as `uid` when one is given.
  Proc(std::vector<std::string> argv, const std::vector<std::string>& env,
       const std::string& uid = "") {
    if (!uid.empty()) {
      argv.insert(argv.begin(),
                  {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups"});
    }
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::vector<char*> args, envp;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      std::vector<std::string> env_copy = env;
      for (auto& e : env_copy) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(args[0], args.data(), envp.data());
      std::_Exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = ::fdopen(out[0], "r");
    // Unbuffered, so that a line that came with the one before is not held
    // where the wait for readable input cannot see it.
    if (out_ != nullptr) std::setvbuf(out_, nullptr, _IONBF, 0);
  }
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;
  ~Proc() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ != nullptr) std::fclose(out_);
  }

  // The next line it prints, without its line break; "" at its end, or when
  // none comes within a minute.
  std::string line() {
    char buf[4096];
    if (out_ == nullptr) return "";
    pollfd p{::fileno(out_), POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1 || std::fgets(buf, sizeof buf, out_) == nullptr) return "";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Every line it prints until it ends.
  std::vector<std::string> rest() {
    std::vector<std::string> lines;
    for (std::string l = line(); !l.empty(); l = line()) lines.push_back(l);
    return lines;
  }
  void say(const std::string& text) { (void)!::write(in_, text.data(), text.size()); }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  FILE* out_ = nullptr;
};

template <class P>
bool wait_until(P pred, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

size_t sockets_held(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code link_ec;
    n += fs::read_symlink(it->path(), link_ec).string().rfind("socket:", 0) == 0;
  }
  return n;
}

// The frame header (hex) that announces `n` payload bytes in four bytes.
std::string header_hex(uint64_t n) {
  const uint64_t h = (n << 2) | 3;
  char out[9];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x", static_cast<unsigned>(h & 0xFF),
                static_cast<unsigned>((h >> 8) & 0xFF), static_cast<unsigned>((h >> 16) & 0xFF),
                static_cast<unsigned>((h >> 24) & 0xFF));
  return out;
}

// While it lives, the console device as the service examines it is a file of
// `uid`'s: that account is the console user, whom the channel admits.
class ConsoleOwnedBy {
 public:
  ConsoleOwnedBy(const std::string& dir, uid_t uid) : file_(dir + "/console") {
    std::ofstream(file_).put('\n');
    mounted_ = ::chown(file_.c_str(), uid, uid) == 0 &&
               ::mount(file_.c_str(), "/dev/console", nullptr, MS_BIND, nullptr) == 0;
  }
  ~ConsoleOwnedBy() {
    if (mounted_) ::umount2("/dev/console", MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string file_;
  bool mounted_ = false;
};

class Limits : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "peers switch accounts and the service runs as root";
    // Another account's entries and mounts must not reach the real system.
    ASSERT_TRUE(e2e::has_private_tmp());
    // Other accounts run copies from the scratch tree.
    fs::permissions(svc.root(), fs::perms(0755));
  }

  // An executable beside the service that starts it under the resource
  // limits `limits` (prlimit's options), in the same process.
  std::string limited_service(const std::string& limits) {
    const std::string path = svc.bin("limited-service");
    std::ofstream(path) << "#!/bin/sh\nexec /usr/bin/prlimit " << limits << " -- '"
                        << svc.bin("service") << "'\n";
    fs::permissions(path, fs::perms(0755));
    return path;
  }

  // Every record of `needle` written or counted: the records plus the counts
  // of their suppressed-events suffixes.
  uint64_t accounted(const std::string& needle) const {
    uint64_t n = 0;
    for (const auto& l : svc.log_lines_with(needle)) {
      ++n;
      auto at = l.find(kSuppressed);
      if (at != std::string::npos) n += std::stoull(l.substr(at + std::strlen(kSuppressed)));
    }
    return n;
  }

  // `n` connections at once from the admitted client, each sending `text`.
  std::vector<std::string> flood(int n, const std::string& text) {
    return Service::run(svc.bin("PelVarin Remote"),
                        {"--load", std::to_string(n), e2e::kSocket, text, text, "0"})
        .lines;
  }

  std::string fetch() {
    auto r = svc.client({"send", kRequest, "recv"});
    return r.lines.size() == 2 ? reply_body(r.lines[1]) : std::string();
  }

  Service svc;
};

// --- the client end ----------------------------------------------------------

// A socket bound at the channel's path by whoever could write there: the
// client connects, finds the server's account neither the superuser nor its
// own, and sends nothing. Its own account's server and root's are told.
TEST_F(Limits, TheClientTellsAServerOfAnotherAccountNothing) {
  struct Case {
    std::string server_uid, client_uid;
    bool told;
  };
  const Case cases[] = {
      {kNobody, "0", false},
      {"65533", kNobody, false},
      {kNobody, kNobody, true},
      {"0", "0", true},
  };
  const std::vector<std::string> env = e2e::environment_for_other_account();
  for (const Case& c : cases) {
    SCOPED_TRACE("server " + c.server_uid + ", client " + c.client_uid);
    std::error_code ec;
    fs::remove_all(e2e::kSocketDir, ec);
    ASSERT_EQ(::mkdir(e2e::kSocketDir, 0777), 0);
    ASSERT_EQ(::chmod(e2e::kSocketDir, 0777), 0);
    Proc server({svc.bin("PelVarin Remote"), "--listen", e2e::kSocket}, env, c.server_uid);
    ASSERT_EQ(server.line(), "listening");
    Proc client({svc.bin("PelVarin Remote"), "--fetch", "1", "1000", e2e::kSocket}, env,
                c.client_uid);
    const std::vector<std::string> lines = client.rest();
    const std::string received = server.line();
    if (c.told) {
      EXPECT_THAT(lines, ElementsAre("failed 0: reply: deadline has elapsed", "answered 0 of 1"));
      EXPECT_NE(received, "received 0");
      EXPECT_THAT(received, StartsWith("received "));
    } else {
      EXPECT_THAT(lines, ElementsAre("failed 0: connect: ipc server runs as another account: uid " +
                                         c.server_uid,
                                     "answered 0 of 1"));
      EXPECT_EQ(received, "received 0");
    }
  }
  std::error_code ec;
  fs::remove_all(e2e::kSocketDir, ec);
}

// --- records a peer repeats at will ------------------------------------------

// A flood of messages the channel refuses writes one record per 5 seconds,
// and every refusal is accounted for in the records' counts.
TEST_F(Limits, AFloodOfRefusedMessagesWritesABoundedNumberOfRecords) {
  constexpr int kFlood = 900;
  constexpr const char* kRejected = "Rejected non-sync data on protected _service IPC channel: ";
  ASSERT_GT(svc.start(), 0);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_THAT(flood(kFlood, R"({"t":"Close"})"), ElementsAre("answered 0 of 900"));
  ASSERT_TRUE(svc.wait_for_log(kRejected)) << svc.log_text();
  const auto took = std::chrono::steady_clock::now() - began;
  const auto windows = std::chrono::duration_cast<std::chrono::seconds>(took).count() / 5 + 1;
  EXPECT_LE(static_cast<long>(svc.log_lines_with(kRejected).size()), windows + 1);
  // Past the window of every record so far, the next one carries the count.
  std::this_thread::sleep_for(5500ms);
  EXPECT_EQ(svc.client({"send", R"({"t":"Close"})", "eof"}).lines,
            (std::vector<std::string>{"connected", "closed"}));
  ASSERT_TRUE(svc.wait_for_log(kSuppressed)) << svc.log_text();
  EXPECT_EQ(accounted(kRejected), static_cast<uint64_t>(kFlood + 1)) << svc.log_text();
  EXPECT_FALSE(fetch().empty());
}

// While the configuration cannot be read, every request ends its connection;
// a flood of them writes a bounded number of each record it causes.
TEST_F(Limits, AFloodOfRequestsDuringAReadOutageWritesABoundedNumberOfRecords) {
  constexpr int kFlood = 900;
  ASSERT_GT(svc.start(), 0);
  ASSERT_FALSE(fetch().empty());  // the files exist from now on
  svc.kill_service(SIGKILL);
  // Every open of the Config file for reading fails as an I/O error would.
  ASSERT_GT(svc.start({"LD_PRELOAD=" WYT_FAULT_SHIM, "WYT_FAULT_FILE=PelVarin Remote",
                       "WYT_FAULT_OP=load", "WYT_FAULT_NTH=every",
                       "ASAN_OPTIONS=verify_asan_link_order=0"}),
            0);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_THAT(flood(kFlood, kRequest), ElementsAre("answered 0 of 900"));
  const std::string load_failed =
      "Failed to load config '" + svc.config_path("") + "': Failed to load configuration file";
  const std::string ended =
      "Ended SyncConfig connection, configuration could not be read: error=Failed to load "
      "configuration file, peer_uid=Some(0)";
  ASSERT_TRUE(svc.wait_for_log(ended)) << svc.log_text();
  const auto took = std::chrono::steady_clock::now() - began;
  const auto windows = std::chrono::duration_cast<std::chrono::seconds>(took).count() / 5 + 1;
  for (const std::string& record : {load_failed, ended}) {
    EXPECT_GE(svc.log_lines_with(record).size(), 1u) << record;
    EXPECT_LE(static_cast<long>(svc.log_lines_with(record).size()), windows + 1) << record;
  }
}

// --- frames and memory -------------------------------------------------------

// A header announcing more than any frame may hold ends its connection at
// once, before any of its payload is read, with one record (a second within
// 5 seconds is counted, not written); a frame of the longest length is still
// waited for.
TEST_F(Limits, AnOverlongFrameIsRefusedFromItsHeader) {
  ASSERT_GT(svc.start(), 0);
  constexpr uint64_t kMax = uint64_t{16} << 20;
  for (const uint64_t announced : {kMax + 1, uint64_t{0x3FFFFFFF}}) {
    EXPECT_EQ(svc.client({"raw", header_hex(announced) + "00000000", "eof"}).lines,
              (std::vector<std::string>{"connected", "closed"}))
        << announced;
  }
  EXPECT_TRUE(svc.wait_for_log("Ended ipc '_service' connection, frame too large: announced=" +
                               std::to_string(kMax + 1) + ", limit=16777216, peer_uid=Some(0)"))
      << svc.log_text();
  EXPECT_EQ(svc.log_count("frame too large"), 1u) << svc.log_text();
  // A header of exactly the limit is taken: the service waits for the rest.
  EXPECT_EQ(svc.client({"raw", header_hex(kMax) + "00000000", "quiet", "1000"}).lines,
            (std::vector<std::string>{"connected", "quiet"}));
  EXPECT_FALSE(fetch().empty());
}

// Under an address-space limit, a replacement far below the frame limit costs
// more memory than the service may have. That connection ends with one
// record; the service lives on and serves the records it had.
TEST_F(Limits, ARunOutOfMemoryEndsOnlyItsConnection) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than any limit leaves; runs in the "
                  "default build";
#endif
  const std::string big_client = svc.bin("PELVARIN REMOTE");
  fs::copy_file(WYT_BIG_FRAME_EXE, big_client, fs::copy_options::overwrite_existing);
  fs::permissions(big_client, fs::perms(0755));
  ASSERT_GT(svc.start({}, limited_service("--as=" + std::to_string(kAddressSpace))), 0);
  const std::string before = fetch();
  ASSERT_FALSE(before.empty());

  auto r = Service::run(big_client, {e2e::kSocket, "sync", std::to_string(kReplacement)});
  EXPECT_THAT(r.lines, ElementsAre("closed"));
  EXPECT_TRUE(
      svc.wait_for_log("Ended ipc '_service' connection, out of memory while reading or "
                       "handling a message: peer_uid=Some(0)"))
      << svc.log_text();
  int st = 0;
  ASSERT_EQ(::waitpid(svc.pid(), &st, WNOHANG), 0) << "the service ended";
  EXPECT_EQ(fetch(), before);
}

// --- descriptors -------------------------------------------------------------

// With the daemons' usual limit of 256 descriptors, the console user's client
// holds 300 connections open: past its share they are closed at once (one
// record), and root's client is still served.
TEST_F(Limits, OneAccountsIdleConnectionsLeaveRoomForAnother) {
  ConsoleOwnedBy console(svc.root(), 65534);
  ASSERT_TRUE(console.mounted());
  ASSERT_GT(svc.start({}, limited_service("--nofile=256:256")), 0);
  Proc holder({svc.bin("PelVarin Remote"), "--hold", "300", e2e::kSocket, "send", kRequest, "recv"},
              e2e::environment_for_other_account(), kNobody);
  ASSERT_EQ(holder.line(), "connected");
  ASSERT_EQ(holder.line(), "held 300");
  ASSERT_TRUE(svc.wait_for_log(
      "Closed ipc '_service' connection, the account holds its share of connections: "
      "peer_uid=Some(65534), share=128"))
      << svc.log_text();
  auto fetched = Service::run(svc.bin("PelVarin Remote"), {"--fetch", "1", "30000", e2e::kSocket});
  EXPECT_THAT(fetched.lines, ElementsAre("answered 1 of 1"));
  // The first connection of the holder is one of those served.
  holder.say("go\n");
  EXPECT_THAT(holder.line(), StartsWith(R"(recv {"t":"SyncConfig","c":[)"));
}

// Under a limit of 8192, 3000 idle connections of one account are all kept
// and served.
TEST_F(Limits, ThousandsOfIdleConnectionsUnderAHighLimitStayServed) {
  constexpr int kHeld = 3000;
  ASSERT_GT(svc.start({}, limited_service("--nofile=8192:8192")), 0);
  Proc holder({"/usr/bin/prlimit", "--nofile=8192:8192", "--", svc.bin("PelVarin Remote"), "--hold",
               std::to_string(kHeld), e2e::kSocket, "send", kRequest, "recv"},
              e2e::environment_for_other_account());
  ASSERT_EQ(holder.line(), "connected");
  ASSERT_EQ(holder.line(), "held " + std::to_string(kHeld));
  ASSERT_TRUE(wait_until([&] { return sockets_held(svc.pid()) > kHeld; }))
      << sockets_held(svc.pid());
  holder.say("go\n");
  EXPECT_THAT(holder.line(), StartsWith(R"(recv {"t":"SyncConfig","c":[)"));
  EXPECT_FALSE(fetch().empty());
  EXPECT_GT(sockets_held(svc.pid()), static_cast<size_t>(kHeld));
  EXPECT_THAT(svc.log_text(), Not(HasSubstr("share of connections")));
}

// The service takes every descriptor its hard limit allows.
TEST_F(Limits, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
  ASSERT_GT(svc.start({}, limited_service("--nofile=256:4096")), 0);
  rlimit lim{};
  ASSERT_EQ(::prlimit(svc.pid(), RLIMIT_NOFILE, nullptr, &lim), 0);
  EXPECT_EQ(lim.rlim_cur, 4096u);
  EXPECT_EQ(lim.rlim_max, 4096u);
}

}  // namespace

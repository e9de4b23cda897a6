#include "src/ipc/channel/server.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "libs/wyt_common/src/base/errno_text.h"
#include "libs/wyt_common/src/base/runtime.h"
#include "libs/wyt_common/src/codec/bytes_codec.h"
#include "libs/wyt_common/src/config/config.h"
#include "libs/wyt_common/src/log/log.h"
#include "src/ipc/channel/testing/private_tmp.h"
#include "src/ipc/channel/testing/temp_dir.h"
#include "src/ipc/service/service_channel.h"

namespace libtessarel::ipc {
namespace {

using testing::exists;
using testing::lstat_of;
using testing::read_all;
using testing::TempDir;
using testing::write_file;
using wyt_common::Bytes;
using wyt_common::log::CaptureLogger;
using wyt_common::runtime::Runtime;

Data sync_reply() {
  return Data{
      data::SyncConfig{std::pair<wyt_common::config::Config, wyt_common::config::Config2>{}}};
}

// The frame bytes of `value`, as a server writes them.
Bytes frame_of(const Data& value) {
  Bytes text = json_write_data(value);
  wyt_common::ByteBuffer out(16);
  wyt_common::BytesCodec codec;
  EXPECT_TRUE(codec.encode(text, out).ok());
  return Bytes(out.data(), out.data() + out.size());
}

sockaddr_un address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

int listen_at(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = address_of(path);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, 64) != 0) {
    ADD_FAILURE() << "cannot listen at " << path << ": " << strerror(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// The answer an in-process server gives on each connection: one reply per
// request frame.
asio::awaitable<void> answer_sync(IpcConnection conn, std::string postfix) {
  (void)postfix;
  for (;;) {
    auto next = co_await conn.next();
    if (!next) co_return;
    auto sent = co_await conn.send(sync_reply());
    if (!sent) co_return;
  }
}

// A listener set up and served on its own thread and runtime, as another
// instance of the service would run it. Serving starts when `open_gate()` is
// called (at once unless `gated`), so peers can be lined up in the backlog first.
class ServerThread {
 public:
  ServerThread(std::string postfix, std::string path, IpcConnectionHandler handler,
               std::optional<auth::AuthFacts> facts = std::nullopt, bool gated = false)
      : postfix_(std::move(postfix)),
        path_(std::move(path)),
        handler_(std::move(handler)),
        facts_(facts ? std::move(*facts)
                     : auth::system_auth_facts([] { return std::string("PelVarin Remote"); })),
        gate_(rt_.context()),
        stop_(rt_.context()) {
    gate_.expires_at(asio::steady_timer::time_point::max());
    stop_.expires_at(asio::steady_timer::time_point::max());
    thread_ = std::thread([this, gated] {
      if (!gated) open_gate_now_ = true;
      rt_.block_on(main());
    });
    setup_ = setup_promise_.get_future().get();
  }
  ~ServerThread() {
    // Moving the expiry (not cancelling) also releases a wait that has not begun yet.
    asio::post(rt_.context(), [this] {
      gate_.expires_at(asio::steady_timer::time_point::min());
      stop_.expires_at(asio::steady_timer::time_point::min());
    });
    thread_.join();
  }

  // The set-up's error text, or "" when the listener is serving.
  const std::string& setup_error() const { return setup_; }
  void open_gate() {
    asio::post(rt_.context(), [this] { gate_.expires_at(asio::steady_timer::time_point::min()); });
  }

 private:
  asio::awaitable<void> main() {
    auto listener = co_await create_ipc_listener_at(postfix_, path_);
    setup_promise_.set_value(listener ? std::string() : listener.error().message);
    if (listener) {
      boost::system::error_code ec;
      if (!open_gate_now_) co_await gate_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      wyt_common::runtime::spawn(
          rt_.executor(), serve_ipc_listener(std::move(*listener), postfix_, handler_, facts_));
    }
    boost::system::error_code ec;
    co_await stop_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  Runtime rt_;
  std::string postfix_;
  std::string path_;
  IpcConnectionHandler handler_;
  auth::AuthFacts facts_;
  asio::steady_timer gate_;
  asio::steady_timer stop_;
  bool open_gate_now_ = false;
  std::promise<std::string> setup_promise_;
  std::string setup_;
  std::thread thread_;
};

// A raw stand-in for an older instance: counts connections and, when given a
// reply, answers each one's first frame with it; otherwise stays silent.
class RawServer {
 public:
  RawServer(const std::string& path, std::optional<Bytes> reply = std::nullopt)
      : fd_(listen_at(path)), reply_(std::move(reply)), thread_([this] { run(); }) {}
  ~RawServer() {
    stop_ = true;
    thread_.join();
    for (int c : clients_) close(c);
    if (fd_ >= 0) close(fd_);
  }
  // The connections accepted so far, once at least `expected` are in (or 2 s passed).
  int connections(int expected = 0) const {
    for (int i = 0; i < 200 && count_.load() < expected; ++i) usleep(10000);
    return count_.load();
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++count_;
      clients_.push_back(c);
      if (reply_) {
        char buf[256];
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 2000) == 1 && read(c, buf, sizeof buf) > 0)
          (void)!write(c, reply_->data(), reply_->size());
      }
    }
  }
  int fd_;
  std::optional<Bytes> reply_;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::vector<int> clients_;
  std::thread thread_;
};

asio::awaitable<Result<void>> setup_task(std::string postfix, std::string path) {
  auto l = co_await create_ipc_listener_at(postfix, path);
  if (!l) co_return l.error();
  co_return wyt_common::Ok();
}

Result<void> setup_once(const std::string& postfix, const std::string& path) {
  Runtime rt;
  return rt.block_on(setup_task(postfix, path));
}

bool probe(const std::string& postfix, const std::string& path) {
  Runtime rt;
  return rt.block_on(probe_ipc_server(postfix, path));
}

class Listener : public ::testing::Test {
 protected:
  std::string dir() const { return tmp_ / "app-service"; }
  std::string sock() const { return dir() + "/ipc_service"; }
  std::string pid_file() const { return sock() + ".pid"; }
  void make_dir(unsigned mode = 0711) {
    ASSERT_EQ(mkdir(dir().c_str(), 0700), 0);
    ASSERT_EQ(chmod(dir().c_str(), mode), 0);
  }
  // A socket entry left behind by an instance that is gone.
  void leave_stale_socket() {
    int fd = listen_at(sock());
    close(fd);
  }

  TempDir tmp_;
};

TEST_F(Listener, FreshStartCreatesDirectorySocketAndPidFile) {
  CaptureLogger cap;
  ASSERT_TRUE(setup_once("_service", sock()).ok());
  auto d = lstat_of(dir());
  EXPECT_TRUE(S_ISDIR(d.st_mode));
  EXPECT_EQ(d.st_uid, geteuid());
  EXPECT_EQ(d.st_mode & 07777, 0711u);
  auto s = lstat_of(sock());
  EXPECT_TRUE(S_ISSOCK(s.st_mode));
  EXPECT_EQ(s.st_mode & 0777, 0666u);
  auto p = lstat_of(pid_file());
  EXPECT_TRUE(S_ISREG(p.st_mode));
  EXPECT_EQ(p.st_mode & 07777, 0600u);
  EXPECT_EQ(read_all(pid_file()), std::to_string(getpid()));
  EXPECT_EQ(cap.messages(),
            std::vector<std::string>{"Started protected ipc service server: postfix=_service"});
  EXPECT_EQ(cap.entries()[0].target, "libtessarel::ipc");
  EXPECT_EQ(cap.entries()[0].level, wyt_common::log::Level::Info);
}

TEST_F(Listener, OtherPostfixesGetPrivateModesAndTheGeneralMessage) {
  CaptureLogger cap;
  std::string path = tmp_ / "app-1000/ipc_test";
  ASSERT_TRUE(setup_once("_test", path).ok());
  EXPECT_EQ(lstat_of(tmp_ / "app-1000").st_mode & 07777, 0700u);
  EXPECT_EQ(lstat_of(path).st_mode & 0777, 0600u);
  EXPECT_EQ(cap.messages(), std::vector<std::string>{"Started ipc_test server at path: " + path});

  // A protected postfix other than "_service" gets the general message too.
  cap.clear();
  std::string uinput = tmp_ / "app-service/ipc_uinput_1";
  ASSERT_TRUE(setup_once("_uinput_1", uinput).ok());
  EXPECT_EQ(lstat_of(uinput).st_mode & 0777, 0666u);
  EXPECT_EQ(cap.messages(),
            std::vector<std::string>{"Started ipc_uinput_1 server at path: " + uinput});
}

TEST_F(Listener, StaleSocketWithoutPidFileIsReplaced) {
  make_dir();
  leave_stale_socket();
  // The bind succeeds only because the old entry was removed.
  ASSERT_TRUE(setup_once("_service", sock()).ok());
  EXPECT_TRUE(S_ISSOCK(lstat_of(sock()).st_mode));
}

TEST_F(Listener, LiveOlderInstanceKeepsTheChannel) {
  ServerThread older("_service", sock(), answer_sync);
  ASSERT_EQ(older.setup_error(), "");
  auto before = lstat_of(sock()).st_ino;

  CaptureLogger cap;
  auto r = setup_once("_service", sock());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Address already in use (os error 98)");
  // A caller tells an instance in the way from other failures by the code.
  EXPECT_EQ(r.error().code, wyt_common::ErrorCode::kAlreadyExists);
  EXPECT_EQ(cap.messages(),
            std::vector<std::string>{"Failed to start ipc_service server at path " + sock() +
                                     ": Address already in use (os error 98)"});
  EXPECT_EQ(cap.entries()[0].level, wyt_common::log::Level::Error);
  EXPECT_EQ(lstat_of(sock()).st_ino, before);
  EXPECT_TRUE(probe("_service", sock()));  // still serving
}

TEST_F(Listener, OtherPostfixCountsAConnectionAsAlive) {
  std::string path = tmp_ / "app-1000/ipc_test";
  ASSERT_EQ(mkdir((tmp_ / "app-1000").c_str(), 0700), 0);
  RawServer silent(path);
  auto r = setup_once("_test", path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Address already in use (os error 98)");
  EXPECT_EQ(silent.connections(1), 1);
}

TEST_F(Listener, SilentInstanceOfThisProgramGetsASecondProbe) {
  make_dir();
  int connections = 0;
  {
    RawServer silent(sock());
    write_file(pid_file(), std::to_string(getpid()),
               0600);  // a live process of this program's name
    ASSERT_TRUE(setup_once("_service", sock()).ok());
    connections = silent.connections(2);
  }
  EXPECT_EQ(connections, 2);
  EXPECT_EQ(read_all(pid_file()), std::to_string(getpid()));
}

TEST_F(Listener, SilentInstanceOfAnotherProgramGetsOneProbe) {
  make_dir();
  testing::copy_file("/bin/sleep", tmp_ / "sleeper");
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  pid_t other = fork();
  if (other == 0) {
    std::string exe = tmp_ / "sleeper";
    execl(exe.c_str(), "sleeper", "10", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 0);  // closed by the exec: the pid now runs the other program
  close(ready[0]);
  int connections = 0;
  {
    RawServer silent(sock());
    write_file(pid_file(), std::to_string(other), 0600);
    ASSERT_TRUE(setup_once("_service", sock()).ok());
    connections = silent.connections(1);
  }
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
  EXPECT_EQ(connections, 1);
}

// The pid file and the process table only decide whether a second probe is
// made. An instance that answers at once, but not with the records, lets each
// case count its probes without waiting for a time-out.
TEST_F(Listener, PidFileDecidesOnASecondProbe) {
  make_dir();
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  const std::string self = std::to_string(getpid());
  struct Case {
    const char* what;
    std::optional<std::string> content;  // none: no pid file
    bool as_link;
    int probes;
  };
  const Case cases[] = {
      {"no pid file", std::nullopt, false, 1},
      {"pid 0", "0", false, 1},
      {"not a number", self + "x", false, 1},
      {"a pid that is gone", std::to_string(gone), false, 1},
      {"another program", "1", false, 1},
      {"this program", self, false, 2},
      {"this program, with sign and line end", " +" + self + "\n", false, 2},
      {"this program, through a link", self, true, 1},
  };
  for (const auto& c : cases) {
    unlink(pid_file().c_str());
    unlink((tmp_ / "pid-target").c_str());
    if (c.content && c.as_link) {
      write_file(tmp_ / "pid-target", *c.content, 0600);
      ASSERT_EQ(symlink((tmp_ / "pid-target").c_str(), pid_file().c_str()), 0);
    } else if (c.content) {
      write_file(pid_file(), *c.content, 0600);
    }
    int probes = 0;
    {
      RawServer wrong(sock(), frame_of(Data{data::SyncConfig{}}));
      ASSERT_TRUE(setup_once("_service", sock()).ok()) << c.what;
      probes = wrong.connections(c.probes);
    }
    EXPECT_EQ(probes, c.probes) << c.what;
    unlink(sock().c_str());
  }
}

TEST_F(Listener, RepairedDirectoryIsScrubbed) {
  make_dir(0777);
  // In a directory that is right the pid file below would stay a directory and
  // the pid could not be written; the scrub removes it first.
  ASSERT_EQ(mkdir(pid_file().c_str(), 0700), 0);
  write_file(sock(), "junk");
  CaptureLogger cap;
  ASSERT_TRUE(setup_once("_service", sock()).ok());
  EXPECT_EQ(lstat_of(dir()).st_mode & 07777, 0711u);
  EXPECT_TRUE(S_ISSOCK(lstat_of(sock()).st_mode));
  EXPECT_EQ(read_all(pid_file()), std::to_string(getpid()));
  EXPECT_EQ(cap.messages().size(), 1u);
}

TEST_F(Listener, PidFileProblemsAreWarnedAndTheListenerWorks) {
  make_dir();
  write_file(tmp_ / "scratch", "untouched");
  ASSERT_EQ(symlink((tmp_ / "scratch").c_str(), pid_file().c_str()), 0);
  CaptureLogger cap;
  ASSERT_TRUE(setup_once("_service", sock()).ok());
  EXPECT_EQ(read_all(tmp_ / "scratch"), "untouched");
  ASSERT_EQ(cap.entries().size(), 2u);
  auto w = cap.entries()[1];
  EXPECT_EQ(w.level, wyt_common::log::Level::Warn);
  EXPECT_EQ(w.target, "libtessarel::ipc::ipc_fs");
  EXPECT_EQ(w.message, "Failed to write pid file for postfix '_service', path='" + pid_file() +
                           "', err=failed to open pid file with no-follow '" + pid_file() +
                           "': Too many levels of symbolic links (os error 40)");
}

TEST_F(Listener, SocketEntryThatIsADirectory) {
  make_dir();
  ASSERT_EQ(mkdir(sock().c_str(), 0700), 0);
  ASSERT_TRUE(setup_once("_service", sock()).ok());  // an empty one is removed
  EXPECT_TRUE(S_ISSOCK(lstat_of(sock()).st_mode));

  // A full one blocks the start on an unprotected postfix.
  const std::string user_dir = tmp_ / "app-1000";
  const std::string user_sock = user_dir + "/ipc_test";
  ASSERT_EQ(mkdir(user_dir.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(user_sock.c_str(), 0700), 0);
  write_file(user_sock + "/x", "x");
  CaptureLogger cap;
  auto r = setup_once("_test", user_sock);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Address already in use (os error 98)");
  std::vector<std::string> want = {
      "Failed to remove stale ipc socket via secure parent fd: postfix=_test, err=failed to "
      "remove preexisting ipc parent dir entry by fd: parent=" +
          user_dir + ", entry=ipc_test, err=Directory not empty (os error 39)",
      "Failed to start ipc_test server at path " + user_sock +
          ": Address already in use (os error 98)",
  };
  EXPECT_EQ(cap.messages(), want);
  EXPECT_TRUE(exists(user_sock + "/x"));

  // On the protected postfix, root clears it out of the way and starts.
  ASSERT_EQ(unlink(sock().c_str()), 0);
  ASSERT_EQ(mkdir(sock().c_str(), 0700), 0);
  write_file(sock() + "/x", "x");
  cap.clear();
  r = setup_once("_service", sock());
  if (geteuid() != 0) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Address already in use (os error 98)");
    return;
  }
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(S_ISSOCK(lstat_of(sock()).st_mode));
  ASSERT_EQ(cap.messages().size(), 2u);
  const std::string moved = "Moved aside non-empty ipc parent dir entry: parent=" + dir() +
                            ", entry=ipc_service, moved_to=";
  ASSERT_EQ(cap.messages()[0].rfind(moved, 0), 0u) << cap.messages()[0];
  // Moved, never entered: what it holds is still there.
  EXPECT_EQ(read_all(dir() + "/" + cap.messages()[0].substr(moved.size()) + "/x"), "x");
  EXPECT_EQ(cap.messages()[1], "Started protected ipc service server: postfix=_service");
}

// Another account running the service keeps the refusals of a protected postfix.
TEST_F(Listener, EntriesInTheWayBlockAServiceThatIsNotRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the set-up as another account";
  make_dir();
  ASSERT_EQ(chown(dir().c_str(), 65534, 65534), 0);
  ASSERT_EQ(mkdir(sock().c_str(), 0700), 0);
  write_file(sock() + "/x", "x");
  ASSERT_EQ(chown(sock().c_str(), 65534, 65534), 0);
  const std::string link = tmp_ / "link-service";
  ASSERT_EQ(symlink(dir().c_str(), link.c_str()), 0);
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0)
      _exit(10);
    auto full = setup_once("_service", sock());
    if (full.ok() || full.error().message != "Address already in use (os error 98)") _exit(11);
    auto linked = setup_once("_service", link + "/ipc_service");
    if (linked.ok() || linked.error().message !=
                           "failed to open ipc parent dir (no-follow): postfix=_service, parent=" +
                               link + ", err=Not a directory (os error 20)")
      _exit(12);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(exists(sock() + "/x"));
  EXPECT_TRUE(S_ISLNK(lstat_of(link).st_mode));
}

TEST_F(Listener, DirectoryProblemsFailTheStart) {
  const std::string user_dir = tmp_ / "app-1000";
  ASSERT_EQ(symlink(tmp_.path().c_str(), user_dir.c_str()), 0);
  auto r = setup_once("_test", user_dir + "/ipc_test");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "failed to open ipc parent dir (no-follow): postfix=_test, parent=" +
                                   user_dir + ", err=Not a directory (os error 20)");
  EXPECT_FALSE(exists(tmp_ / "ipc_test"));

  r = setup_once("_service", "ipc_service");
  ASSERT_FALSE(r.ok());
  r = setup_once("_service", "/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "invalid ipc path: /");
}

// Root on a protected postfix removes a link at the directory's path, never
// following it, and starts in a directory of its own.
TEST_F(Listener, LinkInPlaceOfTheProtectedDirectoryIsReplaced) {
  if (geteuid() != 0)
    GTEST_SKIP()
        << "only root replaces it; EntriesInTheWayBlockAServiceThatIsNotRoot covers the others";
  ASSERT_EQ(mkdir((tmp_ / "elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(chmod((tmp_ / "elsewhere").c_str(), 0777), 0);
  ASSERT_EQ(symlink((tmp_ / "elsewhere").c_str(), dir().c_str()), 0);
  ASSERT_TRUE(setup_once("_service", sock()).ok());
  auto d = lstat_of(dir());
  EXPECT_TRUE(S_ISDIR(d.st_mode));
  EXPECT_EQ(d.st_mode & 07777, 0711u);
  EXPECT_TRUE(S_ISSOCK(lstat_of(sock()).st_mode));
  EXPECT_EQ(lstat_of(tmp_ / "elsewhere").st_mode & 07777, 0777u);
  EXPECT_FALSE(exists(tmp_ / "elsewhere/ipc_service"));
}

TEST_F(Listener, OverlongSocketPathFails) {
  std::string path = tmp_.path() + "/" + std::string(104 - tmp_.path().size(), 'x');
  ASSERT_EQ(path.size(), 105u);
  CaptureLogger cap;
  auto r = setup_once("_test", path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "path must be shorter than SUN_LEN");
  EXPECT_EQ(r.error().code, wyt_common::ErrorCode::kInvalidArgument);
  EXPECT_EQ(cap.messages(), std::vector<std::string>{"Failed to start ipc_test server at path " +
                                                     path + ": path must be shorter than SUN_LEN"});
  // 103 bytes still fit.
  path.resize(103);
  EXPECT_TRUE(setup_once("_test", path).ok());
}

TEST_F(Listener, ProbeWantsSyncConfigWithTheRecords) {
  make_dir();
  struct Case {
    const char* what;
    std::optional<Bytes> reply;
    bool alive;
  };
  const Case cases[] = {
      {"the records", frame_of(sync_reply()), true},
      {"no records", frame_of(Data{data::SyncConfig{}}), false},
      {"another variant", frame_of(Data{data::Close{}}), false},
      {"not a message", Bytes{0x0c, 'n', 'o', 't', ' ', 'j', 's', 'o', 'n', ' ', 'a', 't', '!'},
       false},
  };
  for (const auto& c : cases) {
    RawServer server(sock(), c.reply);
    EXPECT_EQ(probe("_service", sock()), c.alive) << c.what;
    unlink(sock().c_str());
  }
  EXPECT_FALSE(probe("_service", sock()));  // nothing there
}

// Forks a process that switches to uid 65534 and serves `reply` at `path`.
pid_t foreign_server(const std::string& path, const Bytes& reply, int& ready_fd) {
  int ready[2];
  EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0)
      _exit(126);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = address_of(path);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0)
      _exit(125);
    char one = 1;
    (void)!write(ready[1], &one, 1);
    for (;;) {
      int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      (void)!write(ready[1], &one, 1);  // one byte per connection
      char buf[256];
      if (read(c, buf, sizeof buf) > 0) (void)!write(c, reply.data(), reply.size());
    }
  }
  close(ready[1]);
  char c;
  EXPECT_EQ(read(ready[0], &c, 1), 1);
  ready_fd = ready[0];
  return pid;
}

// The bytes that arrive on `fd` within `wait_ms` of the last one.
int pending_bytes(int fd, int wait_ms) {
  int n = 0;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) != 1) return n;
    char c;
    if (read(fd, &c, 1) != 1) return n;
    ++n;
  }
}

TEST_F(Listener, AnswerFromAnotherAccountIsNoOlderInstance) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another account";
  // The directory as another account would prepare it, with its own server in it.
  make_dir(0777);
  ASSERT_EQ(chown(dir().c_str(), 65534, 65534), 0);
  write_file(pid_file(), "1", 0644);
  ASSERT_EQ(chown(pid_file().c_str(), 65534, 65534), 0);
  int seen = -1;
  pid_t fake = foreign_server(sock(), frame_of(sync_reply()), seen);

  EXPECT_FALSE(probe("_service", sock()));  // it answers, but not as this account
  EXPECT_EQ(pending_bytes(seen, 500), 1);

  // The start takes the directory over and does not even ask it.
  ASSERT_TRUE(setup_once("_service", sock()).ok());
  EXPECT_EQ(pending_bytes(seen, 200), 0);
  auto d = lstat_of(dir());
  EXPECT_EQ(d.st_uid, 0u);
  EXPECT_EQ(d.st_mode & 07777, 0711u);
  EXPECT_EQ(lstat_of(sock()).st_uid, 0u);
  EXPECT_EQ(lstat_of(pid_file()).st_uid, 0u);
  EXPECT_EQ(read_all(pid_file()), std::to_string(getpid()));
  kill(fake, SIGKILL);
  waitpid(fake, nullptr, 0);
  close(seen);
}

// In a private mount namespace with a /tmp of its own: the real socket path, a
// directory another account prepared there, and a second start beside a live
// first one. Returns 0, 77 when the namespace cannot be had, 1 with a reason on
// standard error.
int run_on_the_real_path() {
  if (!testing::enter_private_tmp()) return 77;
  auto fail = [](const std::string& why) {
    fprintf(stderr, "%s\n", why.c_str());
    return 1;
  };
  mkdir("/tmp/home", 0700);
  setenv("HOME", "/tmp/home", 1);
  const std::string dir = "/tmp/PelVarin Remote-service";
  const std::string path = wyt_common::config::ipc_socket_path("_service");
  if (path != dir + "/ipc_service") return fail("unexpected socket path " + path);

  if (mkdir(dir.c_str(), 0777) != 0 || chmod(dir.c_str(), 0777) != 0 ||
      chown(dir.c_str(), 65534, 65534) != 0)
    return fail("cannot prepare the foreign directory");
  write_file(path, "junk");
  write_file(path + ".pid", "junk");
  {
    Runtime rt;
    auto first = rt.block_on(create_ipc_listener("_service"));
    if (!first) return fail("first start: " + first.error().message);
  }
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & 07777) != 0711)
    return fail("directory not taken over");
  if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || (st.st_mode & 0777) != 0666)
    return fail("no socket with mode 666");
  if (read_all(path + ".pid") != std::to_string(getpid())) return fail("pid file not written");

  ServerThread older("_service", path, answer_sync);
  if (!older.setup_error().empty()) return fail("older instance: " + older.setup_error());
  Runtime rt;
  auto second = rt.block_on(create_ipc_listener("_service"));
  if (second) return fail("a second instance started beside a live one");
  if (second.error().message != "Address already in use (os error 98)")
    return fail(second.error().message);
  return 0;
}

TEST(RealSocketDirectory, TakesOverAndRefusesASecondStartInAPrivateNamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  pid_t pid = fork();
  if (pid == 0) _exit(run_on_the_real_path());
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

asio::awaitable<void> idle_handler(IpcConnection conn, std::string postfix) {
  (void)conn;
  (void)postfix;
  co_return;
}

// Serves for a second while a connection waits in the backlog and the
// descriptor limit leaves no room to take it.
asio::awaitable<void> serve_without_descriptors(std::string path) {
  auto listener = co_await create_ipc_listener_at("_test", path);
  if (!listener) co_return;
  int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = address_of(path);
  if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    co_return;
  // Timers and the accept loop's own state are first used (and checked by the
  // sanitizers, which need a spare descriptor for that) before the limit
  // leaves none: a loop on a second listener, which nobody connects to, runs
  // first.
  auto facts = auth::system_auth_facts([] { return std::string("PelVarin Remote"); });
  auto warm = co_await create_ipc_listener_at("_test", path + "_warm");
  if (!warm) co_return;
  wyt_common::runtime::spawn(co_await asio::this_coro::executor,
                             serve_ipc_listener(std::move(*warm), "_test", idle_handler, facts));
  co_await wyt_common::runtime::sleep_ms(1);
  const int lowest_free = dup(0);
  close(lowest_free);
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  const rlim_t usual = lim.rlim_cur;
  lim.rlim_cur = static_cast<rlim_t>(lowest_free);
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) co_return;
  wyt_common::runtime::spawn(
      co_await asio::this_coro::executor,
      serve_ipc_listener(std::move(*listener), "_test", idle_handler, facts));
  co_await wyt_common::runtime::sleep_ms(1000);
  lim.rlim_cur = usual;
  setrlimit(RLIMIT_NOFILE, &lim);
}

// The number of accept-error records written in that second; 250 when a record
// reads otherwise.
int count_accept_errors(const std::string& path) {
  CaptureLogger cap;
  {
    Runtime rt;
    rt.block_on(serve_without_descriptors(path));
  }
  int n = 0;
  for (const auto& e : cap.entries()) {
    if (e.message.rfind("Couldn't get client: ", 0) != 0) continue;
    if (e.level != wyt_common::log::Level::Error || e.target != "libtessarel::ipc" ||
        e.message !=
            "Couldn't get client: Os { code: 24, kind: Uncategorized, message: \"Too many open "
            "files\" }")
      return 250;
    ++n;
  }
  return n;
}

TEST(AcceptLoop, PersistentAcceptErrorsBackOff) {
  TempDir tmp;
  std::string path = tmp / "app-1000/ipc_test";
  pid_t pid = fork();
  if (pid == 0) _exit(count_accept_errors(path));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // Records at 0, 100, 300 and 700 ms: a handful, not one per turn of the loop.
  EXPECT_GE(WEXITSTATUS(status), 3);
  EXPECT_LE(WEXITSTATUS(status), 5);
}

TEST(AcceptBackoff, GrowsToOneSecondAndResetsOnSuccess) {
  AcceptBackoff b;
  using wyt_common::os_error;
  EXPECT_EQ(b.after_error_ms(os_error(EMFILE)), 100u);
  EXPECT_EQ(b.after_error_ms(os_error(ENFILE)), 200u);
  EXPECT_EQ(b.after_error_ms(os_error(ECONNABORTED)), 0u);  // at once, and the run goes on
  EXPECT_EQ(b.after_error_ms(os_error(ENOBUFS)), 400u);
  // Another failure on the peer's side is no reason to try again at once.
  EXPECT_EQ(b.after_error_ms(os_error(ECONNRESET)), 800u);
  EXPECT_EQ(b.after_error_ms(os_error(ENOMEM)), 1000u);
  EXPECT_EQ(b.after_error_ms(os_error(EMFILE)), 1000u);
  b.on_success();
  EXPECT_EQ(b.after_error_ms(os_error(EMFILE)), 100u);
}

// Two clients at once: the second is answered while the first stays open.
// Kept out of line: inlined into the test body, GCC 12 mistakes the coroutine
// frame's allocation for a mismatched one.
[[gnu::noinline]] asio::awaitable<std::string> two_clients(std::string path) {
  auto a = co_await IpcConnection::connect_with_timeout(path, 1000);
  auto b = co_await IpcConnection::connect_with_timeout(path, 1000);
  if (!a || !b) co_return "connect failed";
  std::string out;
  for (IpcConnection* c : {&*b, &*a}) {
    auto sent = co_await c->send(Data{data::SyncConfig{}});
    if (!sent) co_return "send failed";
    auto next = co_await c->next_timeout(2000);
    if (!next || !next->has_value()) co_return "no answer";
    const auto* r = std::get_if<data::SyncConfig>(&**next);
    out += r && r->value.has_value() ? "answered;" : "wrong;";
  }
  co_return out;
}

// Connections of an unprotected channel are all served, each by its own task.
TEST_F(Listener, EveryConnectionOfAnOpenChannelGetsItsOwnTask) {
  std::string path = tmp_ / "app-1000/ipc_test";
  std::mutex mu;
  std::vector<std::string> postfixes;
  auto handler = [&](IpcConnection conn, std::string postfix) -> asio::awaitable<void> {
    {
      std::lock_guard lock(mu);
      postfixes.push_back(postfix);
    }
    return answer_sync(std::move(conn), std::move(postfix));
  };
  ServerThread server("_test", path, handler);
  ASSERT_EQ(server.setup_error(), "");

  Runtime rt;
  auto both = rt.block_on(two_clients(path));
  EXPECT_EQ(both, "answered;answered;");
  std::lock_guard lock(mu);
  EXPECT_EQ(postfixes, (std::vector<std::string>{"_test", "_test"}));
}

// Sends each payload as one frame and then a request, all on one connection;
// what came back for each request, in order.
[[gnu::noinline]] asio::awaitable<std::vector<std::string>> request_after_each(
    std::string path, std::vector<Bytes> payloads) {
  std::vector<std::string> out;
  auto conn = co_await IpcConnection::connect_with_timeout(path, 10000);
  if (!conn) {
    out.push_back("connect failed");
    co_return out;
  }
  for (const Bytes& payload : payloads) {
    if (!(co_await conn->stream().send(payload)) ||
        !(co_await conn->send(Data{data::ClickTime{7}}))) {
      out.push_back("send failed");
      co_return out;
    }
    auto next = co_await conn->next_timeout(10000);
    if (!next) {
      out.push_back(next.error().message);
      co_return out;
    }
    out.push_back(next->has_value() && std::holds_alternative<data::ClickTime>(**next) ? "answered"
                                                                                       : "other");
  }
  co_return out;
}

// On an open channel a frame that is not a message is passed over: the same
// connection goes on and its next request is answered.
TEST_F(Listener, OpenChannelSkipsFramesThatAreNotMessages) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string path = tmp_ / "app-1000/ipc_test";
  ServerThread server("_test", path, ipc_connection_task);
  ASSERT_EQ(server.setup_error(), "");
  auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
  const std::vector<Bytes> payloads = {
      text("not json at!"),
      Bytes{0xff, 0xfe, '{', '}'},           // not UTF-8
      Bytes{},                               // empty frame
      text(R"({"t":"NoSuchVariant"})"),      // unknown tag
      text(R"({"t":"ClickTime","c":"x"})"),  // known tag, content of the wrong kind
      text(R"({"t":"ClickTime","c":0} x)"),  // trailing bytes
  };
  Runtime rt;
  auto got = rt.block_on(request_after_each(path, payloads));
  EXPECT_EQ(got, std::vector<std::string>(payloads.size(), "answered"));
}

// Peers of a protected channel, lined up before serving starts so that each has
// already become the executable it is judged by. Each connecting process runs
// that executable; a helper that shares its connection reports how many bytes
// the service sent on it.
class ProtectedLoop : public Listener {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: peers switch accounts";
    mkdir((tmp_ / "bin").c_str(), 0755);
    testing::copy_file("/bin/sleep", tmp_ / "bin/service");
    testing::copy_file("/bin/sleep", tmp_ / "bin/other");
    facts_ = auth::system_auth_facts([] { return std::string("PelVarin Remote"); });
    std::string own = tmp_ / "bin/service";
    facts_.current_exe = [own]() -> wyt_common::Result<std::string> { return own; };
    facts_.limiter = &limiter_;
  }
  void TearDown() override {
    for (pid_t p : children_) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
  }

  struct Peer {
    int report = -1;  // the helper writes the byte count here
  };

  Peer line_up(uid_t uid, const std::string& exe) {
    int report[2];
    int ready[2];
    EXPECT_EQ(pipe2(report, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
    std::string exe_path = tmp_ / exe;
    sockaddr_un addr = address_of(sock());
    pid_t pid = fork();
    if (pid == 0) {
      close(report[0]);
      close(ready[0]);
      if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
          setresuid(uid, uid, uid) != 0)
        _exit(126);
      int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(125);
      if (fork() == 0) {
        // The helper: reads what the service sends until it closes or 3 s pass.
        close(ready[1]);  // the exec alone must end the ready pipe
        int got = 0;
        pollfd p{s, POLLIN, 0};
        while (poll(&p, 1, 3000) == 1) {
          char buf[512];
          ssize_t n = read(s, buf, sizeof buf);
          if (n <= 0) break;
          got += static_cast<int>(n);
        }
        (void)!write(report[1], &got, sizeof got);
        _exit(0);
      }
      execl(exe_path.c_str(), "peer", "30", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(report[1]);
    close(ready[1]);
    children_.push_back(pid);
    char c;
    EXPECT_EQ(read(ready[0], &c, 1), 0);  // closed by the exec
    close(ready[0]);
    return Peer{report[0]};
  }

  static int bytes_received(const Peer& p) {
    int got = -1;
    EXPECT_EQ(read(p.report, &got, sizeof got), static_cast<ssize_t>(sizeof got));
    close(p.report);
    return got;
  }

  auth::AuthFacts facts_;
  auth::RejectionLogLimiter limiter_;
  std::vector<pid_t> children_;
};

// Sends one reply at once and ends, so an admitted peer sees bytes without asking.
asio::awaitable<void> greet(IpcConnection conn, std::string postfix) {
  (void)postfix;
  (void)co_await conn.send(sync_reply());
}

TEST_F(ProtectedLoop, RefusedPeersReceiveNothing) {
  CaptureLogger cap;
  ServerThread server("_service", sock(), greet, facts_, /*gated=*/true);
  ASSERT_EQ(server.setup_error(), "");
  Peer admitted = line_up(0, "bin/service");
  Peer other_uid = line_up(65534, "bin/service");
  Peer foreign = line_up(0, "bin/other");
  server.open_gate();
  EXPECT_EQ(bytes_received(admitted), static_cast<int>(frame_of(sync_reply()).size()));
  EXPECT_EQ(bytes_received(other_uid), 0);
  EXPECT_EQ(bytes_received(foreign), 0);
  auto messages = cap.messages();
  ASSERT_EQ(messages.size(), 3u);  // started, refused by uid, refused by executable
  EXPECT_EQ(
      messages[1],
      "Rejected unauthorized connection on protected service-scoped IPC channel: postfix=_service, "
      "peer_uid=Some(65534), active_uid=Some(0)");
  EXPECT_NE(messages[2].find("due to executable mismatch: postfix=_service, peer_pid=Some("),
            std::string::npos);
}

}  // namespace
}  // namespace libtessarel::ipc

// A small user-side client for the end-to-end tests: it connects to a socket and
// runs a script of steps given as arguments, printing one line per outcome.
//
//   e2e_client [--uid N] [--after FILE] SOCKET STEP...
//     --after: creates FILE.ready, then waits (30 s at most) for FILE to exist
//     before it connects
//   steps: send JSON     send one frame holding the text
//          raw HEX       send these bytes as they are
//          recv          wait (30 s) for one frame: prints "recv <text>", "closed" or "timeout"
//          eof           wait (30 s) for the end: prints "closed", "data" or "timeout"
//          quiet MS      wait MS milliseconds for anything: prints "quiet" when
//                        nothing came and the connection is still open, else
//                        "closed" or "data"
//          shut          shut down the sending side
//          hold MS       keep the connection open for MS milliseconds
//
//   e2e_client --hold N SOCKET STEP...
//     connects, then opens N more connections and keeps them; prints "held N",
//     runs the steps on the first connection once a line arrives on stdin, and
//     closes everything at the end of stdin.
//
//   e2e_client --load N SOCKET REQUEST REPLACEMENT EVERY
//     keeps one idle connection open, then opens N connections at once; every
//     EVERY-th sends REPLACEMENT (its "@" replaced by the connection's number),
//     the others REQUEST; prints "answered K of N" once every reply is in.
//
//   e2e_client --fetch N TIMEOUT_MS SOCKET
//     N fetches one after the other, each on a new connection made and answered
//     through the service's own IPC client within TIMEOUT_MS; prints
//     "failed K: ERROR" for each that fails, then "answered K of N".
//
//   e2e_client --listen SOCKET
//     binds a listening socket at SOCKET, prints "listening", accepts one
//     connection and reads it to its end (10 s at most); prints "received N"
//     with the number of bytes that came.
//
//   e2e_client --flood SOCKET
//     connects and hangs up as fast as it can until it is killed; prints
//     "backlog full" once a connect has found the listener's backlog full.
//
//   e2e_client --fill SOCKET
//     connects until the listener's backlog is full and keeps every
//     connection until it is killed; prints "backlog full" then, or "failed
//     K: ERROR" when connect K fails otherwise.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "src/ipc/channel/connection.h"
#include "tests/e2e_frames.h"

namespace {

// How long a step waits for the service; far above any normal run, so that
// only a service that never answers reads as "timeout".
constexpr int kWaitMs = 30000;

using e2e::connect_to;
using e2e::frame;
using e2e::read_exact;
using e2e::write_all;

std::string recv_frame(int fd) { return e2e::recv_frame(fd, kWaitMs); }

std::string from_hex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

int load(int n, const char* path, const std::string& request, const std::string& replacement,
         int every) {
  int idle = connect_to(path);
  if (idle < 0) return 1;
  std::vector<int> fds;
  for (int k = 0; k < n; ++k) {
    int fd = connect_to(path);
    if (fd < 0) {
      std::printf("connect-failed %d %s\n", k, std::strerror(errno));
      return 1;
    }
    fds.push_back(fd);
  }
  for (int k = 0; k < n; ++k) {
    std::string text = request;
    if (every > 0 && k % every == 0) {
      text = replacement;
      auto at = text.find('@');
      if (at != std::string::npos) text.replace(at, 1, std::to_string(k));
    }
    if (!write_all(fds[static_cast<size_t>(k)], frame(text))) std::printf("send-failed %d\n", k);
  }
  int answered = 0;
  for (int k = 0; k < n; ++k) {
    if (recv_frame(fds[static_cast<size_t>(k)]).rfind("recv ", 0) == 0) ++answered;
    ::close(fds[static_cast<size_t>(k)]);
  }
  ::close(idle);
  std::printf("answered %d of %d\n", answered, n);
  return answered == n ? 0 : 1;
}

// One fetch: the empty text when the records came back, else what failed.
asio::awaitable<std::string> fetch_once(std::string path, uint64_t timeout_ms) {
  using namespace libtessarel::ipc;
  auto conn = co_await IpcConnection::connect_with_timeout(path, timeout_ms);
  if (!conn) co_return "connect: " + conn.error().message;
  auto sent = co_await conn->send(Data{data::SyncConfig{}});
  if (!sent) co_return "send: " + sent.error().message;
  auto next = co_await conn->next_timeout(timeout_ms);
  if (!next) co_return "reply: " + next.error().message;
  const auto* reply = next->has_value() ? std::get_if<data::SyncConfig>(&**next) : nullptr;
  if (reply == nullptr || !reply->value) co_return "reply: not the records";
  co_return "";
}

int fetch(int n, uint64_t timeout_ms, const char* path) {
  wyt_common::runtime::Runtime rt;
  int answered = 0;
  for (int k = 0; k < n; ++k) {
    std::string error = rt.block_on(fetch_once(path, timeout_ms));
    if (error.empty()) {
      ++answered;
    } else {
      std::printf("failed %d: %s\n", k, error.c_str());
    }
  }
  std::printf("answered %d of %d\n", answered, n);
  return answered == n ? 0 : 1;
}

int flood(const char* path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
  bool told = false;
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == EAGAIN &&
        !told) {
      std::printf("backlog full\n");
      std::fflush(stdout);
      told = true;
    }
    ::close(fd);
  }
}

int fill(const char* path) {
  // Room for a whole backlog of descriptors.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
  for (int k = 0;; ++k) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) continue;
    if (fd >= 0 && errno == EAGAIN) break;
    std::printf("failed %d: %s\n", k, std::strerror(errno));
    std::fflush(stdout);
    return 1;
  }
  std::printf("backlog full\n");
  std::fflush(stdout);
  for (;;) ::pause();
}

int listen_once(const char* path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    std::printf("listen-failed %s\n", std::strerror(errno));
    return 1;
  }
  ::chmod(path, 0777);  // any account may connect
  std::printf("listening\n");
  std::fflush(stdout);
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 30000) != 1) return 1;
  int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) return 1;
  std::string got;
  read_exact(conn, got, SIZE_MAX, 10000);
  std::printf("received %zu\n", got.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  if (argc == 5 && std::strcmp(argv[1], "--fetch") == 0)
    return fetch(std::atoi(argv[2]), std::strtoull(argv[3], nullptr, 10), argv[4]);
  if (argc == 3 && std::strcmp(argv[1], "--flood") == 0) return flood(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--fill") == 0) return fill(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--listen") == 0) return listen_once(argv[2]);
  if (argc == 7 && std::strcmp(argv[1], "--load") == 0)
    return load(std::atoi(argv[2]), argv[3], argv[4], argv[5], std::atoi(argv[6]));
  if (i + 1 < argc && std::strcmp(argv[i], "--uid") == 0) {
    auto id = static_cast<uid_t>(std::strtoul(argv[i + 1], nullptr, 10));
    if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) {
      std::perror("drop privileges");
      return 2;
    }
    i += 2;
  }
  if (i + 1 < argc && std::strcmp(argv[i], "--after") == 0) {
    const std::string flag = argv[i + 1];
    int ready = ::open((flag + ".ready").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (ready >= 0) ::close(ready);
    for (int k = 0; k < 3000 && ::access(flag.c_str(), F_OK) != 0; ++k) ::usleep(10000);
    i += 2;
  }
  int hold = -1;
  if (i + 1 < argc && std::strcmp(argv[i], "--hold") == 0) {
    hold = std::atoi(argv[i + 1]);
    i += 2;
  }
  if (i >= argc) return 2;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", argv[i++]);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::printf("connect-failed %s\n", std::strerror(errno));
    return 1;
  }
  std::printf("connected\n");
  std::vector<int> held;
  if (hold >= 0) {
    for (int k = 0; k < hold; ++k) {
      int h = connect_to(argv[i - 1]);
      if (h < 0) {
        std::printf("connect-failed %d %s\n", k, std::strerror(errno));
        return 1;
      }
      held.push_back(h);
    }
    std::printf("held %d\n", hold);
    std::fflush(stdout);
    char line[64];
    if (std::fgets(line, sizeof line, stdin) == nullptr) return 1;
  }
  for (; i < argc; ++i) {
    std::string step = argv[i];
    if (step == "send" && i + 1 < argc) {
      if (!write_all(fd, frame(argv[++i]))) std::printf("send-failed\n");
    } else if (step == "raw" && i + 1 < argc) {
      if (!write_all(fd, from_hex(argv[++i]))) std::printf("send-failed\n");
    } else if (step == "recv") {
      std::printf("%s\n", recv_frame(fd).c_str());
    } else if (step == "eof") {
      std::string b;
      int r = read_exact(fd, b, 1, kWaitMs);
      std::printf("%s\n", r == 0 ? "closed" : r > 0 ? "data" : "timeout");
    } else if (step == "quiet" && i + 1 < argc) {
      std::string b;
      int r = read_exact(fd, b, 1, std::atoi(argv[++i]));
      std::printf("%s\n", r == 0 ? "closed" : r > 0 ? "data" : "quiet");
    } else if (step == "shut") {
      ::shutdown(fd, SHUT_WR);
    } else if (step == "hold" && i + 1 < argc) {
      ::usleep(static_cast<useconds_t>(std::atoi(argv[++i])) * 1000);
    } else {
      std::printf("bad-step %s\n", step.c_str());
      return 2;
    }
    std::fflush(stdout);
  }
  if (hold >= 0) {
    char line[64];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
    }
    for (int h : held) ::close(h);
  }
  ::close(fd);
  return 0;
}

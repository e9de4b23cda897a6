// Peers from outside the project, for tests whose property is about the wire:
// the Python peers of wire_peer.py (TLS servers on Python's ssl module, plain
// TCP servers), tinyproxy as an HTTP proxy and Dante as a SOCKS5 server. Each
// runs as a child process on loopback, in a process group of its own, and is
// ended with its object. scripts/install-deps installs them; a missing one
// fails the test that needs it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libs/wyt_common/src/base/runtime.h"
#include "libs/wyt_common/src/net/byte_stream.h"

extern char** environ;

namespace wyt_common::testing {

// The Debian interpreter, whatever python3 comes first on PATH.
inline constexpr const char* kPython = "/usr/bin/python3";
inline constexpr const char* kTinyproxy = "/usr/bin/tinyproxy";
inline constexpr const char* kDanted = "/usr/sbin/danted";

// A path under the top of the source tree (WYT_SOURCE_DIR, which ctest sets).
inline std::string source_path(const std::string& relative) {
  const char* root = std::getenv("WYT_SOURCE_DIR");
  if (root == nullptr || *root == '\0') {
    ADD_FAILURE() << "WYT_SOURCE_DIR is not set (ctest sets it to the top of the source tree)";
    return relative;
  }
  return std::string(root) + "/" + relative;
}

// A child process. Its standard output goes to a pipe that read_line reads, or
// with `log_file` both standard output and error go to that file.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv, const std::string& log_file = "") {
    int out[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (log_file.empty()) {
      if (::pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2 failed";
        posix_spawn_file_actions_destroy(&actions);
        return;
      }
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                       0600);
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    // Default signal dispositions and an empty mask, in a group of its own so
    // that its helpers end with it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, args[0], &actions, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (out[1] >= 0) ::close(out[1]);
    out_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc)
                    << " (scripts/install-deps installs it)";
    }
  }
  ~ChildProcess() {
    if (out_ >= 0) ::close(out_);
    if (pid_ <= 0 || reaped_) return;
    ::kill(-pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }

  // True while the process has not ended.
  bool running() {
    if (pid_ <= 0 || reaped_) return false;
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
  }

  // The exit status once the process has ended by itself, waiting up to
  // `timeout`; nothing when it is still running or was killed by a signal.
  std::optional<int> exit_status(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (running() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!reaped_ || !WIFEXITED(status_)) return std::nullopt;
    return WEXITSTATUS(status_);
  }

  // The next line of its standard output, without the line end; nothing at
  // the end of the output or when `timeout` passes first.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (const size_t nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (out_ < 0 || left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  int out_ = -1;
  std::string pending_;
};

inline constexpr std::chrono::milliseconds kPeerStartTimeout{30000};

// A loopback TCP port that nothing listens on at this moment, for the daemons
// that take their port from a configuration file.
inline uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline bool accepts_connections(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

inline std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A daemon configured through a file that names its port: started on a free
// port, retried on another one when it could not listen.
class Daemon {
 public:
  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 protected:
  template <class Configure>
  void start(const std::string& dir, const std::string& name, Configure configure) {
    const std::string log = dir + "/" + name + ".log";
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = free_loopback_port();
      process_.reset();
      process_.emplace(configure(port_), log);
      if (!process_->started()) return;
      const auto until = std::chrono::steady_clock::now() + kPeerStartTimeout;
      while (process_->running() && std::chrono::steady_clock::now() < until) {
        if (accepts_connections(port_)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    ADD_FAILURE() << name << " did not start; its log:\n" << file_text(log);
  }

 private:
  uint16_t port_ = 0;
  std::optional<ChildProcess> process_;
};

// tinyproxy on 127.0.0.1, allowing CONNECT to every port; with Basic
// authentication when `user` is not empty.
class Tinyproxy : public Daemon {
 public:
  Tinyproxy(const std::string& dir, const std::string& user = "",
            const std::string& password = "") {
    start(dir, "tinyproxy", [&](uint16_t port) {
      const std::string conf = dir + "/tinyproxy.conf";
      std::ofstream out(conf);
      out << "Port " << port << "\nListen 127.0.0.1\nTimeout 120\nMaxClients 64\n"
          << "LogLevel Info\nAllow 127.0.0.1\n";
      if (!user.empty()) out << "BasicAuth " << user << " " << password << "\n";
      return std::vector<std::string>{kTinyproxy, "-d", "-c", conf};
    });
  }
};

// Dante on 127.0.0.1 without authentication; it connects out from the
// loopback interface, over IPv4 and IPv6.
class Dante : public Daemon {
 public:
  explicit Dante(const std::string& dir) {
    start(dir, "danted", [&](uint16_t port) {
      const std::string conf = dir + "/danted.conf";
      std::ofstream out(conf);
      out << "logoutput: stderr\ninternal: 127.0.0.1 port = " << port << "\nexternal: lo\n"
          << "socksmethod: none\nclientmethod: none\n";
      if (::geteuid() == 0) out << "user.unprivileged: nobody\n";
      out << "client pass { from: 0/0 to: 0/0 }\nsocks pass { from: 0/0 to: 0/0 }\n";
      return std::vector<std::string>{kDanted, "-f", conf, "-N", "1", "-p", dir + "/danted.pid"};
    });
  }
};

// A wire_peer.py server; its ports are what it printed once it listened.
class PythonPeer {
 public:
  explicit PythonPeer(std::vector<std::string> args) {
    // Isolated: no PYTHONPATH or user site reaches the standard library.
    args.insert(args.begin(),
                {kPython, "-I", source_path("libs/wyt_common/src/testing/wire_peer.py")});
    process_.emplace(args);
    if (!process_->started()) return;
    const auto line = process_->read_line(kPeerStartTimeout);
    if (!line) {
      ADD_FAILURE() << "wire_peer.py did not start";
      return;
    }
    std::istringstream in(*line);
    for (unsigned p; in >> p;) ports_.push_back(static_cast<uint16_t>(p));
  }
  uint16_t port(size_t i = 0) const { return i < ports_.size() ? ports_[i] : 0; }

 private:
  std::optional<ChildProcess> process_;
  std::vector<uint16_t> ports_;
};

// A TLS server presenting `cert_file` (the chain, leaf first) with `key_file`;
// it echoes, or forwards the bytes to 127.0.0.1:`forward_port`.
inline PythonPeer python_tls_server(const std::string& cert_file, const std::string& key_file,
                                    uint16_t forward_port = 0) {
  std::vector<std::string> args{"tls", "--cert", cert_file, "--key", key_file};
  if (forward_port != 0) {
    args.push_back("--forward");
    args.push_back("127.0.0.1:" + std::to_string(forward_port));
  }
  return PythonPeer(args);
}

// A TCP server on 127.0.0.1 (port 0) and ::1 (port 1) that greets, then echoes.
inline PythonPeer python_tcp_server(const std::string& greeting = "") {
  return PythonPeer({"tcp", "--greeting", greeting});
}

// What a client of a server that greets, then echoes (python_tcp_server, or a
// tunnel to testing::echo) reads through `stream`: the first `greeting_size`
// bytes, then the echo of "ping", all under one deadline of `ms`. A short or a
// long read shows in the text.
inline asio::awaitable<std::string> greeting_then_echo(ByteStream& stream, size_t greeting_size,
                                                       uint64_t ms = 10000) {
  runtime::detail::CancelAtDeadline<asio::ip::tcp::socket> guard(
      stream.socket(), runtime::Deadline::after_ms(ms), runtime::OnDeadline::Close);
  std::string got;
  char buf[64];
  while (got.size() < greeting_size) {
    auto [ec, n] = co_await stream.read_some(asio::buffer(buf, greeting_size - got.size()));
    if (ec || n == 0) co_return got + "<end>";
    got.append(buf, n);
  }
  auto [wec, wrote] = co_await stream.write_some(asio::buffer("ping", 4));
  if (wec || wrote != 4) co_return got + "<write failed>";
  while (got.size() < greeting_size + 4) {
    auto [ec, n] = co_await stream.read_some(asio::buffer(buf, greeting_size + 4 - got.size()));
    if (ec || n == 0) co_return got + "<end>";
    got.append(buf, n);
  }
  co_return got;
}

}  // namespace wyt_common::testing

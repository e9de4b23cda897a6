// The configuration exchange through the real server path (accept loop, peer
// admission, connection task, handler, file store), beside a raw Unix-socket
// round trip of the same bytes to a responder that does nothing but answer.
// The benchmark process is both the service and its client, so the peer check
// admits it as the service's own executable (this needs root, as the service).
//
// Reported counters: `service_us` and `raw_us` per round trip and their `ratio`
// (lower is better); for replacements, `fsync_share` is the part of a store
// that the file and directory flushes take, measured on the same record file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/bench_io.h"
#include "libs/wyt_common/src/base/no_destructor.h"
#include "libs/wyt_common/src/base/runtime.h"
#include "libs/wyt_common/src/codec/bytes_codec.h"
#include "libs/wyt_common/src/config/config.h"
#include "src/ipc/auth.h"
#include "src/ipc/json_write.h"
#include "src/ipc/server.h"
#include "src/ipc/service_channel.h"

namespace {

using bench_io::framed;
using bench_io::read_full;
using bench_io::write_full;

namespace ipc = libtessarel::ipc;
using Clock = std::chrono::steady_clock;
using wyt_common::Bytes;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Reads one frame (header then payload); false on end or error.
bool read_frame(int fd, Bytes& payload) {
  uint8_t head[4];
  if (!read_full(fd, head, 1)) return false;
  const size_t len = (head[0] & 3) + 1;
  if (len > 1 && !read_full(fd, head + 1, len - 1)) return false;
  uint64_t h = 0;
  for (size_t i = 0; i < len; ++i) h |= static_cast<uint64_t>(head[i]) << (8 * i);
  payload.resize(h >> 2);
  return read_full(fd, payload.data(), payload.size());
}

// A running service loop on its own thread, in a scratch home and directory.
class Server {
 public:
  Server() {
    char tmpl[] = "/tmp/wyt-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("HOME", (dir_ + "/home").c_str(), 1);
    socket_ = dir_ + "/ipc_service";
    thread_ = std::thread([this] {
      wyt_common::runtime::Runtime rt;
      auto facts =
          ipc::auth::system_auth_facts([] { return wyt_common::config::APP_NAME().copy(); });
      rt.block_on(ipc::ipc_server_loop_at("_service", socket_, ipc::ipc_connection_task, facts));
    });
    thread_.detach();  // the loop runs for the life of the process
    for (int i = 0; i < 500 && fd_ < 0; ++i) {
      fd_ = connect_to(socket_);
      if (fd_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  int fd() const { return fd_; }
  const std::string& dir() const { return dir_; }

  static int connect_to(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

 private:
  std::string dir_, socket_;
  std::thread thread_;
  int fd_ = -1;
};

Server& server() {
  static wyt_common::NoDestructor<Server> s;
  return *s;
}

// A peer that answers every request of `request_len` bytes with `reply`.
int raw_responder(size_t request_len, Bytes reply) {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  std::thread([fd = fds[1], request_len, reply = std::move(reply)] {
    Bytes buf(request_len);
    while (read_full(fd, buf.data(), request_len) && write_full(fd, reply.data(), reply.size())) {
    }
    ::close(fd);
  }).detach();
  return fds[0];
}

const Bytes& request_frame() {
  static const wyt_common::NoDestructor<Bytes> f(
      framed(ipc::json_write_data(ipc::Data(ipc::data::SyncConfig{}))));
  return *f;
}

void BM_FetchThroughServiceVsRaw(benchmark::State& state) {
  const int fd = server().fd();
  if (fd < 0 || geteuid() != 0) {
    state.SkipWithError("the service path admits only root here");
    return;
  }
  Bytes reply;
  if (!write_full(fd, request_frame().data(), request_frame().size()) || !read_frame(fd, reply)) {
    state.SkipWithError("no reply from the service");
    return;
  }
  const Bytes reply_frame = framed(reply);
  const int raw = raw_responder(request_frame().size(), reply_frame);
  Bytes back(reply_frame.size());
  Clock::duration ours{}, bare{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    bool ok =
        write_full(fd, request_frame().data(), request_frame().size()) && read_frame(fd, reply);
    auto t1 = Clock::now();
    ok = ok && write_full(raw, request_frame().data(), request_frame().size()) &&
         read_full(raw, back.data(), back.size());
    auto t2 = Clock::now();
    if (!ok) {
      state.SkipWithError("round trip failed");
      break;
    }
    ours += t1 - t0;
    bare += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["service_us"] = seconds(ours) * 1e6 / n;
  state.counters["raw_us"] = seconds(bare) * 1e6 / n;
  state.counters["ratio"] = seconds(ours) / seconds(bare);
  ::close(raw);
}
BENCHMARK(BM_FetchThroughServiceVsRaw);

// Replacements that alternate between two pairs, so every one is stored.
void BM_ReplacementThroughService(benchmark::State& state) {
  const int fd = server().fd();
  if (fd < 0 || geteuid() != 0) {
    state.SkipWithError("the service path admits only root here");
    return;
  }
  Bytes frames[2];
  for (int k = 0; k < 2; ++k) {
    wyt_common::config::Config c;
    c.salt = "salt";
    wyt_common::config::Config2 c2;
    c2.rendezvous_server = k ? "rs-a.example.net" : "rs-b.example.net";
    for (int i = 0; i < 12; ++i) c2.options["option-" + std::to_string(i)] = "Y";
    ipc::data::SyncConfig msg;
    msg.value.emplace(c, c2);
    frames[k] = framed(ipc::json_write_data(ipc::Data(msg)));
  }
  Bytes ack;
  int k = 0;
  Clock::duration total{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    const Bytes& f = frames[k ^= 1];
    if (!write_full(fd, f.data(), f.size()) || !read_frame(fd, ack)) {
      state.SkipWithError("replacement failed");
      break;
    }
    total += Clock::now() - t0;
  }
  // The flushes' share: the same-size file written and renamed with and
  // without fsync of the file and its directory.
  const std::string file = wyt_common::config::config_file_path("2");
  const std::string text = [&] {
    FILE* f = std::fopen(file.c_str(), "rb");
    std::string s(1 << 16, '\0');
    s.resize(f ? std::fread(s.data(), 1, s.size(), f) : 0);
    if (f) std::fclose(f);
    return s;
  }();
  auto store = [&](bool flush) {
    const std::string tmp = server().dir() + "/flush-probe.tmp";
    int t = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    (void)!::write(t, text.data(), text.size());
    if (flush) ::fsync(t);
    ::close(t);
    ::rename(tmp.c_str(), (server().dir() + "/flush-probe").c_str());
    if (flush) {
      int d = ::open(server().dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::fsync(d);
      ::close(d);
    }
  };
  Clock::duration with{}, without{};
  for (int i = 0; i < 50; ++i) {
    auto t0 = Clock::now();
    store(true);
    auto t1 = Clock::now();
    store(false);
    with += t1 - t0;
    without += Clock::now() - t1;
  }
  const double n = static_cast<double>(state.iterations());
  const double per_replacement = seconds(total) / n;
  const double flush = (seconds(with) - seconds(without)) / 50.0;
  state.counters["replacement_us"] = per_replacement * 1e6;
  state.counters["fsync_us"] = flush * 1e6;
  state.counters["fsync_share"] = per_replacement > 0 ? flush / per_replacement : 0;
}
BENCHMARK(BM_ReplacementThroughService);

}  // namespace

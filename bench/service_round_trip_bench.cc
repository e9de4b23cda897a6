// The configuration exchange through the real server path (accept loop, peer
// admission, connection task, handler, file store), beside a raw Unix-socket
// round trip of the same bytes to a responder that does nothing but answer.
// The benchmark process is both the service and its client, so the peer check
// admits it as the service's own executable (this needs root, as the service).
//
// The legs of every ratio alternate which runs first, batch by batch.
// Reported counters: `service_us` and `raw_us` per round trip and their `ratio`
// (lower is better); for replacements, `fsync_share` is the part of a store
// that the file and directory flushes take, measured on the same record file;
// with 1, 8 and 64 clients, requests per second through the service and
// through a one-thread epoll responder of the same frames, with the CPU time
// each serving thread spends per request; for one replacement of a 64 KiB,
// 1 MiB and 4 MiB frame, the service's peak memory above what it held before,
// per byte of the frame, and its CPU time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_io.h"
#include "libs/wyt_common/src/base/no_destructor.h"
#include "libs/wyt_common/src/base/runtime.h"
#include "libs/wyt_common/src/codec/bytes_codec.h"
#include "libs/wyt_common/src/config/config.h"
#include "src/ipc/channel/auth.h"
#include "src/ipc/channel/server.h"
#include "src/ipc/message/json_write.h"
#include "src/ipc/service/service_channel.h"

namespace {

using bench_io::framed;
using bench_io::read_full;
using bench_io::write_full;

namespace ipc = libtessarel::ipc;
using Clock = std::chrono::steady_clock;
using wyt_common::Bytes;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double thread_cpu_seconds(pthread_t t) {
  clockid_t clock;
  timespec ts{};
  if (pthread_getcpuclockid(t, &clock) != 0 || clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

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
    // A home that is not there reads as a volume not mounted yet: the
    // records would stay unavailable.
    const std::string home = dir_ + "/home";
    ::mkdir(home.c_str(), 0700);
    ::setenv("HOME", home.c_str(), 1);
    socket_ = dir_ + "/ipc_service";
    thread_ = std::thread([this] {
      wyt_common::runtime::Runtime rt;
      auto facts =
          ipc::auth::system_auth_facts([] { return wyt_common::config::APP_NAME().copy(); });
      rt.block_on(ipc::ipc_server_loop_at("_service", socket_, ipc::ipc_connection_task, facts));
    });
    thread_id_ = thread_.native_handle();
    thread_.detach();  // the loop runs for the life of the process
    for (int i = 0; i < 500 && fd_ < 0; ++i) {
      fd_ = connect_to(socket_);
      if (fd_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  int fd() const { return fd_; }
  const std::string& dir() const { return dir_; }
  const std::string& socket() const { return socket_; }
  // CPU time the service loop's thread has used so far.
  double cpu_seconds() const { return thread_cpu_seconds(thread_id_); }
  pthread_t thread_id() const { return thread_id_; }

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
  pthread_t thread_id_{};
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
  constexpr int kBatch = 8;
  Clock::duration ours{}, bare{};
  bool ours_first = true;
  for (auto _ : state) {
    bool ok = true;
    for (int leg = 0; leg < 2 && ok; ++leg) {
      const auto t0 = Clock::now();
      if ((leg == 0) == ours_first) {
        for (int i = 0; i < kBatch && ok; ++i)
          ok = write_full(fd, request_frame().data(), request_frame().size()) &&
               read_frame(fd, reply);
        ours += Clock::now() - t0;
      } else {
        for (int i = 0; i < kBatch && ok; ++i)
          ok = write_full(raw, request_frame().data(), request_frame().size()) &&
               read_full(raw, back.data(), back.size());
        bare += Clock::now() - t0;
      }
    }
    if (!ok) {
      state.SkipWithError("round trip failed");
      break;
    }
    ours_first = !ours_first;
  }
  const double n = static_cast<double>(state.iterations()) * kBatch;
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

// ---- requests per second with several clients ----

// A one-thread epoll responder: answers every `request_len` bytes read on any
// of its sockets with `reply`, until every socket has closed.
class EpollResponder {
 public:
  EpollResponder(size_t clients, size_t request_len, Bytes reply) : reply_(std::move(reply)) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < clients; ++i) {
      int fds[2];
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
      client_fds_.push_back(fds[0]);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      ::epoll_ctl(ep_, EPOLL_CTL_ADD, fds[1], &ev);
      peers_.push_back({fds[1], 0});
    }
    thread_ = std::thread([this, request_len] { serve(request_len); });
  }
  ~EpollResponder() {
    for (int fd : client_fds_) ::close(fd);
    thread_.join();
    ::close(ep_);
  }
  const std::vector<int>& client_fds() const { return client_fds_; }
  double cpu_seconds() { return thread_cpu_seconds(thread_.native_handle()); }
  pthread_t thread_id() { return thread_.native_handle(); }

 private:
  struct Peer {
    int fd;
    size_t got;
  };
  void serve(size_t request_len) {
    std::vector<epoll_event> events(peers_.size());
    Bytes buf(request_len);
    size_t open = peers_.size();
    while (open > 0) {
      const int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), -1);
      for (int k = 0; k < n; ++k) {
        Peer& p = peers_[events[k].data.u64];
        const ssize_t r = ::read(p.fd, buf.data() + p.got, request_len - p.got);
        if (r <= 0) {
          ::epoll_ctl(ep_, EPOLL_CTL_DEL, p.fd, nullptr);
          ::close(p.fd);
          --open;
          continue;
        }
        p.got += static_cast<size_t>(r);
        if (p.got == request_len) {
          p.got = 0;
          if (!write_full(p.fd, reply_.data(), reply_.size())) {
            ::epoll_ctl(ep_, EPOLL_CTL_DEL, p.fd, nullptr);
            ::close(p.fd);
            --open;
          }
        }
      }
    }
  }

  Bytes reply_;
  int ep_ = -1;
  std::vector<int> client_fds_;
  std::vector<Peer> peers_;
  std::thread thread_;
};

// The clients' thread and a serving thread on two CPUs of their own, the same
// two for the service and the responder, for as long as this lives: left to
// the scheduler, whether the two share a CPU moves a one-thread server's
// figure by half from one run to the next. Nothing is pinned with fewer than
// two CPUs to choose from.
class PinnedPair {
 public:
  PinnedPair() {
    CPU_ZERO(&all_);
    if (::sched_getaffinity(0, sizeof all_, &all_) != 0) return;
    // The last two: the first CPUs are the likeliest to take the machine's
    // interrupts.
    int found = 0;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && found < 2; --cpu) {
      if (!CPU_ISSET(cpu, &all_)) continue;
      (found == 0 ? clients_ : serving_) = cpu;
      ++found;
    }
    if (found < 2) return;
    pinned_ = pin(::pthread_self(), clients_);
  }
  ~PinnedPair() {
    if (!pinned_) return;
    ::pthread_setaffinity_np(::pthread_self(), sizeof all_, &all_);
    for (pthread_t t : serving_threads_) ::pthread_setaffinity_np(t, sizeof all_, &all_);
  }
  PinnedPair(const PinnedPair&) = delete;
  PinnedPair& operator=(const PinnedPair&) = delete;

  // Puts `t` on the serving CPU (until this ends, for a thread that outlives
  // it).
  void serve_on(pthread_t t) {
    if (pinned_ && pin(t, serving_)) serving_threads_.push_back(t);
  }
  bool pinned() const { return pinned_; }

 private:
  static bool pin(pthread_t t, int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return ::pthread_setaffinity_np(t, sizeof one, &one) == 0;
  }
  cpu_set_t all_{};
  int clients_ = -1, serving_ = -1;
  bool pinned_ = false;
  std::vector<pthread_t> serving_threads_;
};

// Closed-loop clients over `fds`, one request outstanding on each: every
// whole reply (`reply_len` bytes) is answered with the next request until
// `window` has passed, then the outstanding replies are awaited. The count of
// replies, or nothing on a failure.
std::optional<uint64_t> drive_clients(const std::vector<int>& fds, const Bytes& request,
                                      size_t reply_len, Clock::duration window) {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<size_t> got(fds.size(), 0);
  Bytes sink(reply_len);
  bool ok = true;
  for (size_t i = 0; i < fds.size() && ok; ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ok = ::epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev) == 0 &&
         write_full(fds[i], request.data(), request.size());
  }
  uint64_t replies = 0;
  size_t outstanding = ok ? fds.size() : 0;
  const auto stop = Clock::now() + window;
  const auto give_up = stop + std::chrono::seconds(30);
  std::vector<epoll_event> events(fds.size());
  while (ok && outstanding > 0) {
    const auto now = Clock::now();
    if (now > give_up) {
      ok = false;
      break;
    }
    const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 1000);
    const bool more = now < stop;
    for (int k = 0; k < n && ok; ++k) {
      const size_t i = events[k].data.u64;
      const ssize_t r = ::read(fds[i], sink.data(), reply_len - got[i]);
      if (r <= 0) {
        ok = false;
        break;
      }
      got[i] += static_cast<size_t>(r);
      if (got[i] < reply_len) continue;
      got[i] = 0;
      ++replies;
      if (more)
        ok = write_full(fds[i], request.data(), request.size());
      else
        --outstanding;
    }
  }
  ::close(ep);
  if (!ok) return std::nullopt;
  return replies;
}

// The same fetch from 1, 8 or 64 admitted clients at once, through the
// service and through the epoll responder; each iteration runs both for the
// same window, the one that goes first alternating.
void BM_FetchesPerSecondVsEpoll(benchmark::State& state) {
  const size_t clients = static_cast<size_t>(state.range(0));
  if (server().fd() < 0 || geteuid() != 0) {
    state.SkipWithError("the service path admits only root here");
    return;
  }
  Bytes reply;
  if (!write_full(server().fd(), request_frame().data(), request_frame().size()) ||
      !read_frame(server().fd(), reply)) {
    state.SkipWithError("no reply from the service");
    return;
  }
  const Bytes reply_frame = framed(reply);
  std::vector<int> service_fds;
  for (size_t i = 0; i < clients; ++i) {
    const int fd = Server::connect_to(server().socket());
    Bytes answer;
    // A reply proves the connection was admitted.
    if (fd < 0 || !write_full(fd, request_frame().data(), request_frame().size()) ||
        !read_frame(fd, answer) || framed(answer) != reply_frame) {
      if (fd >= 0) ::close(fd);
      state.SkipWithError("a client was not admitted");
      for (int f : service_fds) ::close(f);
      return;
    }
    service_fds.push_back(fd);
  }
  EpollResponder responder(clients, request_frame().size(), reply_frame);
  PinnedPair cpus;
  cpus.serve_on(server().thread_id());
  cpus.serve_on(responder.thread_id());
  const auto window = std::chrono::milliseconds(200);
  uint64_t ours = 0, bare = 0;
  double ours_cpu = 0, bare_cpu = 0, ours_s = 0, bare_s = 0;
  bool ours_first = true;
  for (auto _ : state) {
    bool ok = true;
    for (int leg = 0; leg < 2 && ok; ++leg) {
      const bool service_leg = (leg == 0) == ours_first;
      const double c0 = service_leg ? server().cpu_seconds() : responder.cpu_seconds();
      const auto t0 = Clock::now();
      const auto n = drive_clients(service_leg ? service_fds : responder.client_fds(),
                                   request_frame(), reply_frame.size(), window);
      const double wall = seconds(Clock::now() - t0);
      const double cpu = (service_leg ? server().cpu_seconds() : responder.cpu_seconds()) - c0;
      ok = n.has_value();
      if (!ok) break;
      (service_leg ? ours : bare) += *n;
      (service_leg ? ours_cpu : bare_cpu) += cpu;
      (service_leg ? ours_s : bare_s) += wall;
    }
    if (!ok) {
      state.SkipWithError("a fetch failed");
      break;
    }
    ours_first = !ours_first;
  }
  for (int fd : service_fds) ::close(fd);
  if (ours == 0 || bare == 0) return;
  const double o = static_cast<double>(ours), b = static_cast<double>(bare);
  state.counters["service_rps"] = o / ours_s;
  state.counters["epoll_rps"] = b / bare_s;
  state.counters["rps_ratio"] = (o / ours_s) / (b / bare_s);
  state.counters["service_cpu_us"] = ours_cpu * 1e6 / o;
  state.counters["epoll_cpu_us"] = bare_cpu * 1e6 / b;
  // Requests per CPU second of the service over those of the responder.
  state.counters["per_cpu_ratio"] = ours_cpu > 0 ? (bare_cpu / b) / (ours_cpu / o) : 0;
  state.counters["reply_bytes"] = static_cast<double>(reply_frame.size());
  state.counters["pinned"] = cpus.pinned() ? 1 : 0;
}
BENCHMARK(BM_FetchesPerSecondVsEpoll)->Arg(1)->Arg(8)->Arg(64)->Iterations(6)->UseRealTime();

// ---- what one large replacement costs the service ----

// A replacement pair whose frame is about `target` bytes: options of 64-byte
// values; `variant` changes every value, so each replacement is stored.
Bytes replacement_frame(size_t target, char variant) {
  wyt_common::config::Config c;
  c.salt = "salt";
  wyt_common::config::Config2 c2;
  c2.rendezvous_server = "rs.example.net";
  const std::string value(64, variant);
  char key[32];
  for (size_t i = 0; i < target / 78; ++i) {
    std::snprintf(key, sizeof key, "k%07zu", i);
    c2.options[key] = value;
  }
  ipc::data::SyncConfig msg;
  msg.value.emplace(c, c2);
  return framed(ipc::json_write_data(ipc::Data(msg)));
}

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
size_t status_bytes(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  size_t kib = 0;
  const size_t len = std::strlen(field);
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, field, len) == 0 && line[len] == ':') {
      kib = std::strtoull(line + len + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return kib * 1024;
}

// Resets the peak resident size of this process to its present size.
bool reset_peak() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return ok;
}

// One replacement per iteration, alternating between two records of the
// frame's size. Before each, freed memory goes back to the system and the
// peak is reset, so `peak_per_frame` is the resident memory the service took
// above what it held, per byte of the frame (the client's frame was built
// before), and `cpu_ms` the service thread's CPU time for the replacement.
void BM_ReplacementPeakAndCpu(benchmark::State& state) {
  const int fd = server().fd();
  if (fd < 0 || geteuid() != 0) {
    state.SkipWithError("the service path admits only root here");
    return;
  }
  const size_t target = static_cast<size_t>(state.range(0));
  const Bytes frames[2] = {replacement_frame(target, 'a'), replacement_frame(target, 'b')};
  Bytes ack;
  double peak = 0, cpu = 0, wall = 0;
  int k = 0;
  for (auto _ : state) {
    const Bytes& f = frames[k ^= 1];
    ::malloc_trim(0);
    if (!reset_peak()) {
      state.SkipWithError("the peak resident size cannot be reset");
      break;
    }
    const size_t before = status_bytes("VmRSS");
    const double c0 = server().cpu_seconds();
    const auto t0 = Clock::now();
    if (!write_full(fd, f.data(), f.size()) || !read_frame(fd, ack)) {
      state.SkipWithError("replacement failed");
      break;
    }
    wall += seconds(Clock::now() - t0);
    cpu += server().cpu_seconds() - c0;
    const size_t hwm = status_bytes("VmHWM");
    peak += static_cast<double>(hwm > before ? hwm - before : 0);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["frame_bytes"] = static_cast<double>(frames[0].size());
  state.counters["peak_mib"] = peak / n / (1 << 20);
  state.counters["peak_per_frame"] = peak / n / static_cast<double>(frames[0].size());
  state.counters["cpu_ms"] = cpu / n * 1e3;
  state.counters["wall_ms"] = wall / n * 1e3;
  // Leave small records behind for the benchmarks that run after.
  const Bytes small = replacement_frame(1024, 'c');
  (void)(write_full(fd, small.data(), small.size()) && read_frame(fd, ack));
}
BENCHMARK(BM_ReplacementPeakAndCpu)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Arg(4 << 20)
    ->Iterations(6)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

// The frame layer beside its physical limits, measured in the same run:
// - a framed IPC round trip over a Unix socket beside a raw blocking round trip
//   of the same bytes to the same echo peer;
// - sealing and opening frames beside bare secret boxes;
// - framing and unframing beside copying the bytes.
// Each benchmark reports `ratio`: the time of this code over the time of its
// peer (for the round trip; lower is better) or the peer's throughput share
// (for the cipher: ours over bare, higher is better).
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "libs/wyt_common/src/bytes_codec.h"
#include "libs/wyt_common/src/frame_cipher.h"
#include "libs/wyt_common/src/runtime.h"
#include "src/ipc/frame_stream.h"

namespace {

using Clock = std::chrono::steady_clock;
using wyt_common::Bytes;
using wyt_common::ByteBuffer;
using wyt_common::BytesCodec;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

bool read_full(int fd, uint8_t* p, size_t n) {
  while (n) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}
bool write_full(int fd, const uint8_t* p, size_t n) {
  while (n) {
    const ssize_t r = ::write(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Echoes every `n` bytes it reads until its socket closes.
std::thread echo_peer(int fd, size_t n) {
  return std::thread([fd, n] {
    Bytes buf(n);
    while (read_full(fd, buf.data(), n) && write_full(fd, buf.data(), n)) {
    }
    ::close(fd);
  });
}

// A request and its answer the size of a configuration exchange: a short
// request frame, echoed back.
void BM_IpcRoundTripVsRaw(benchmark::State& state) {
  const size_t payload_len = static_cast<size_t>(state.range(0));
  const std::string payload(payload_len, 'j');
  ByteBuffer framed(16);
  BytesCodec codec;
  (void)codec.encode(wyt_common::as_bytes(payload), framed);
  const size_t wire_len = framed.size();

  wyt_common::runtime::Runtime rt;
  int ipc_fds[2], raw_fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ipc_fds);
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, raw_fds);
  std::thread ipc_echo = echo_peer(ipc_fds[1], wire_len);
  std::thread raw_echo = echo_peer(raw_fds[1], wire_len);
  libtessarel::ipc::UnixSocket sock(rt.executor());
  sock.assign(asio::local::stream_protocol(), ipc_fds[0]);
  libtessarel::ipc::FrameStream stream(std::move(sock));
  Bytes raw(framed.data(), framed.data() + wire_len);
  Bytes back(wire_len);

  Clock::duration ipc{}, bare{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    bool ok = rt.block_on([](libtessarel::ipc::FrameStream& s, const std::string& p) -> asio::awaitable<bool> {
      auto sent = co_await s.send(wyt_common::as_bytes(p));
      if (!sent) co_return false;
      auto got = co_await s.next();
      co_return got.ok() && got->size() == p.size();
    }(stream, payload));
    auto t1 = Clock::now();
    ok = ok && write_full(raw_fds[0], raw.data(), wire_len) && read_full(raw_fds[0], back.data(), wire_len);
    auto t2 = Clock::now();
    if (!ok) {
      state.SkipWithError("round trip failed");
      break;
    }
    ipc += t1 - t0;
    bare += t2 - t1;
  }
  state.counters["ipc_us"] = benchmark::Counter(seconds(ipc) * 1e6 / static_cast<double>(state.iterations()));
  state.counters["raw_us"] = benchmark::Counter(seconds(bare) * 1e6 / static_cast<double>(state.iterations()));
  state.counters["ratio"] = seconds(ipc) / seconds(bare);
  stream.socket().close();
  ::close(raw_fds[0]);
  ipc_echo.join();
  raw_echo.join();
}
BENCHMARK(BM_IpcRoundTripVsRaw)->Arg(700)->Arg(16 << 10);

void BM_CipherVsBareSecretBox(benchmark::State& state) {
  const size_t len = static_cast<size_t>(state.range(0));
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  wyt_common::FrameCipher sender(key), receiver(key);
  const Bytes plain(len, 0x5A);
  Bytes box(len + crypto_secretbox_MACBYTES), opened(len);
  uint64_t seq = 0;
  Clock::duration ours{}, bare{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    Bytes sealed = sender.encrypt(plain);
    auto r = receiver.decrypt(sealed);
    benchmark::DoNotOptimize(sealed.data());
    auto t1 = Clock::now();
    const auto n = wyt_common::FrameCipher::nonce(++seq);
    crypto_secretbox_easy(box.data(), plain.data(), len, n.data(), key.data());
    const int o = crypto_secretbox_open_easy(opened.data(), box.data(), box.size(), n.data(), key.data());
    benchmark::DoNotOptimize(opened.data());
    auto t2 = Clock::now();
    if (!r.ok() || o != 0) {
      state.SkipWithError("box did not open");
      break;
    }
    ours += t1 - t0;
    bare += t2 - t1;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
  state.counters["ratio"] = seconds(bare) / seconds(ours);
}
BENCHMARK(BM_CipherVsBareSecretBox)->Arg(1 << 10)->Arg(64 << 10);

void BM_CodecVsMemcpy(benchmark::State& state) {
  const size_t len = static_cast<size_t>(state.range(0));
  const Bytes payload(len, 0x33);
  ByteBuffer wire(8192), copy(8192);
  BytesCodec codec;
  Clock::duration ours{}, bare{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    (void)codec.encode(payload, wire);
    auto frame = codec.decode_view(wire);
    benchmark::DoNotOptimize(frame);
    auto t1 = Clock::now();
    copy.append(payload);
    benchmark::DoNotOptimize(copy.data());
    copy.consume(copy.size());
    auto t2 = Clock::now();
    ours += t1 - t0;
    bare += t2 - t1;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
  state.counters["ratio"] = seconds(ours) / seconds(bare);
}
BENCHMARK(BM_CodecVsMemcpy)->Arg(64)->Arg(4 << 10)->Arg(256 << 10);

}  // namespace

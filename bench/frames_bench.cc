// The frame layer beside its physical limits, measured in the same run:
// - a configuration request and reply over IpcConnection beside a raw blocking
//   round trip of the same bytes to the same kind of responder;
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

#include "bench/bench_io.h"
#include "libs/wyt_common/src/base/runtime.h"
#include "libs/wyt_common/src/codec/bytes_codec.h"
#include "libs/wyt_common/src/net/frame_cipher.h"
#include "src/ipc/connection.h"

namespace {

using bench_io::framed;
using bench_io::read_full;
using bench_io::write_full;

using Clock = std::chrono::steady_clock;
using wyt_common::ByteBuffer;
using wyt_common::Bytes;
using wyt_common::BytesCodec;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Answers every `request_len` bytes it reads with `reply` until its socket
// closes.
std::thread responder(int fd, size_t request_len, Bytes reply) {
  return std::thread([fd, request_len, reply = std::move(reply)] {
    Bytes buf(request_len);
    while (read_full(fd, buf.data(), request_len) && write_full(fd, reply.data(), reply.size())) {
    }
    ::close(fd);
  });
}

// One configuration request and its reply carrying both records, over an
// IpcConnection (writing, framing, reading the JSON) and as the same bytes
// over a raw blocking socket; the same responder answers both.
void BM_SyncConfigRoundTripVsRaw(benchmark::State& state) {
  namespace ipc = libtessarel::ipc;
  wyt_common::config::Config config;
  config.enc_id = "00" + std::string(40, 'A');
  config.password = "00" + std::string(60, 'B');
  config.salt = "abcdef";
  config.key_pair.first = Bytes(64, 7);
  config.key_pair.second = Bytes(32, 9);
  wyt_common::config::Config2 config2;
  config2.rendezvous_server = "rs.example.net:21116";
  for (int i = 0; i < 12; ++i) config2.options["option-" + std::to_string(i)] = "Y";
  ipc::data::SyncConfig reply_msg;
  reply_msg.value.emplace(config, config2);
  const Bytes request = framed(ipc::json_write_data(ipc::Data(ipc::data::SyncConfig{})));
  const Bytes reply = framed(ipc::json_write_data(ipc::Data(reply_msg)));

  wyt_common::runtime::Runtime rt;
  int ipc_fds[2], raw_fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ipc_fds);
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, raw_fds);
  std::thread ipc_peer = responder(ipc_fds[1], request.size(), reply);
  std::thread raw_peer = responder(raw_fds[1], request.size(), reply);
  ipc::UnixSocket sock(rt.executor());
  sock.assign(asio::local::stream_protocol(), ipc_fds[0]);
  ipc::IpcConnection conn(std::move(sock));
  Bytes back(reply.size());

  // The whole loop runs inside one task, as a connection task does.
  struct Times {
    Clock::duration ours{}, bare{};
  };
  const Times t = rt.block_on([](benchmark::State& state, ipc::IpcConnection& c, int raw_fd,
                                 const Bytes& request, Bytes& back) -> asio::awaitable<Times> {
    Times t;
    for (auto _ : state) {
      auto t0 = Clock::now();
      auto sent = co_await c.send(ipc::data::SyncConfig{});
      auto got = co_await c.next();
      bool ok = sent.ok() && got.ok() && got->has_value() &&
                std::holds_alternative<ipc::data::SyncConfig>(**got);
      auto t1 = Clock::now();
      ok = ok && write_full(raw_fd, request.data(), request.size()) &&
           read_full(raw_fd, back.data(), back.size());
      auto t2 = Clock::now();
      if (!ok) {
        state.SkipWithError("round trip failed");
        break;
      }
      t.ours += t1 - t0;
      t.bare += t2 - t1;
    }
    co_return t;
  }(state, conn, raw_fds[0], request, back));
  const Clock::duration ours = t.ours, bare = t.bare;
  const double n = static_cast<double>(state.iterations());
  state.counters["ipc_us"] = seconds(ours) * 1e6 / n;
  state.counters["raw_us"] = seconds(bare) * 1e6 / n;
  state.counters["reply_bytes"] = static_cast<double>(reply.size());
  state.counters["ratio"] = seconds(ours) / seconds(bare);
  conn.stream().socket().close();
  ::close(raw_fds[0]);
  ipc_peer.join();
  raw_peer.join();
}
BENCHMARK(BM_SyncConfigRoundTripVsRaw);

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
    const int o =
        crypto_secretbox_open_easy(opened.data(), box.data(), box.size(), n.data(), key.data());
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

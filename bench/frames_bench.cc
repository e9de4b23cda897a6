// The frame layer beside its physical limits, measured in the same run:
// - a configuration request and reply over IpcConnection beside a raw blocking
//   round trip of the same bytes to the same kind of responder;
// - sealing and opening frames beside bare secret boxes;
// - framing and unframing beside copying the bytes.
// The two legs of each ratio alternate which runs first. Each benchmark
// reports `ratio`: the time of this code over the time of its
// peer (for the round trip; lower is better) or the peer's throughput share
// (for the cipher: ours over bare, higher is better).
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "bench/bench_io.h"
#include "libs/wyt_common/src/base/runtime.h"
#include "libs/wyt_common/src/codec/bytes_codec.h"
#include "libs/wyt_common/src/net/frame_cipher.h"
#include "src/ipc/channel/connection.h"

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

  // The whole loop runs inside one task, as a connection task does. Each
  // iteration is a batch of round trips on each path, the path that goes
  // first alternating from one iteration to the next.
  constexpr int kBatch = 8;
  struct Times {
    Clock::duration ours{}, bare{};
  };
  const Times t = rt.block_on([](benchmark::State& state, ipc::IpcConnection& c, int raw_fd,
                                 const Bytes& request, Bytes& back) -> asio::awaitable<Times> {
    Times t;
    bool ours_first = true;
    for (auto _ : state) {
      bool ok = true;
      for (int leg = 0; leg < 2 && ok; ++leg) {
        const auto t0 = Clock::now();
        if ((leg == 0) == ours_first) {
          for (int i = 0; i < kBatch && ok; ++i) {
            auto sent = co_await c.send(ipc::data::SyncConfig{});
            auto got = co_await c.next();
            ok = sent.ok() && got.ok() && got->has_value() &&
                 std::holds_alternative<ipc::data::SyncConfig>(**got);
          }
          t.ours += Clock::now() - t0;
        } else {
          for (int i = 0; i < kBatch && ok; ++i)
            ok = write_full(raw_fd, request.data(), request.size()) &&
                 read_full(raw_fd, back.data(), back.size());
          t.bare += Clock::now() - t0;
        }
      }
      if (!ok) {
        state.SkipWithError("round trip failed");
        break;
      }
      ours_first = !ours_first;
    }
    co_return t;
  }(state, conn, raw_fds[0], request, back));
  const Clock::duration ours = t.ours, bare = t.bare;
  const double n = static_cast<double>(state.iterations()) * kBatch;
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
  bool ours_first = true;
  bool opened_all = true;
  for (auto _ : state) {
    auto ours_leg = [&] {
      auto t0 = Clock::now();
      Bytes sealed = sender.encrypt(plain);
      auto r = receiver.decrypt(sealed);
      benchmark::DoNotOptimize(sealed.data());
      ours += Clock::now() - t0;
      opened_all &= r.ok();
    };
    auto bare_leg = [&] {
      auto t0 = Clock::now();
      const auto n = wyt_common::FrameCipher::nonce(++seq);
      crypto_secretbox_easy(box.data(), plain.data(), len, n.data(), key.data());
      const int o =
          crypto_secretbox_open_easy(opened.data(), box.data(), box.size(), n.data(), key.data());
      benchmark::DoNotOptimize(opened.data());
      bare += Clock::now() - t0;
      opened_all &= o == 0;
    };
    if (ours_first) {
      ours_leg();
      bare_leg();
    } else {
      bare_leg();
      ours_leg();
    }
    ours_first = !ours_first;
    if (!opened_all) {
      state.SkipWithError("box did not open");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
  state.counters["ratio"] = seconds(bare) / seconds(ours);
}
BENCHMARK(BM_CipherVsBareSecretBox)->Arg(1 << 10)->Arg(64 << 10);

// The codec's copy is the payload into the buffer just after a 1 to 4 byte
// header; the bare copy is the same copy, from the same source to a
// destination at the same offset from a page boundary (so at the same
// alignment, and at the same distance from the source modulo a page), so the
// two differ only by what the codec adds (the header, the buffer's
// bookkeeping).
void BM_CodecVsMemcpy(benchmark::State& state) {
  const size_t len = static_cast<size_t>(state.range(0));
  const Bytes payload(len, 0x33);
  ByteBuffer wire(8192);
  BytesCodec codec;
  // Where the codec puts the payload, as an offset from a 64-byte boundary.
  (void)codec.encode(payload, wire);
  const size_t header = wire.size() - len;
  constexpr uintptr_t kPage = 4096;
  const size_t offset = reinterpret_cast<uintptr_t>(wire.data() + header) % kPage;
  (void)codec.decode_view(wire);
  Bytes storage(len + 2 * kPage);
  uint8_t* aligned = storage.data() + (kPage - reinterpret_cast<uintptr_t>(storage.data()) % kPage);
  uint8_t* dst = aligned + offset;
  Clock::duration ours{}, bare{};
  bool same_place = true;
  bool ours_first = true;
  for (auto _ : state) {
    auto codec_leg = [&] {
      auto t0 = Clock::now();
      (void)codec.encode(payload, wire);
      same_place &= reinterpret_cast<uintptr_t>(wire.data() + header) % kPage == offset;
      auto frame = codec.decode_view(wire);
      benchmark::DoNotOptimize(frame);
      ours += Clock::now() - t0;
    };
    auto copy_leg = [&] {
      auto t0 = Clock::now();
      std::memcpy(dst, payload.data(), len);
      benchmark::DoNotOptimize(dst);
      benchmark::ClobberMemory();
      bare += Clock::now() - t0;
    };
    if (ours_first) {
      codec_leg();
      copy_leg();
    } else {
      copy_leg();
      codec_leg();
    }
    ours_first = !ours_first;
  }
  if (!same_place) state.SkipWithError("the codec's payload moved to another alignment");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
  state.counters["payload_offset"] = static_cast<double>(offset);
  state.counters["ratio"] = seconds(ours) / seconds(bare);
}
BENCHMARK(BM_CodecVsMemcpy)->Arg(64)->Arg(4 << 10)->Arg(256 << 10);

}  // namespace

// The rendezvous envelope codec beside libprotobuf, on the same envelopes in
// the same run: a NAT response with a server list (what a probe reads) and a
// mix of random envelopes of every member. Each benchmark reports `ratio`: the
// time of this code over libprotobuf's (lower is better).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "libs/wyt_common/src/codec/rendezvous_envelope.h"
#include "libs/wyt_common/src/testing/envelope_random.h"
#include "rendezvous_peer.pb.h"

namespace {

namespace re = wyt_common::rendezvous_envelope;
using Clock = std::chrono::steady_clock;

// Converts to floating-point seconds before any division, so a ratio keeps its fraction.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Zero gives the single NAT response and any other value the 256 random envelopes; the benchmarks
// pass their Arg straight in.
std::vector<re::RendezvousEnvelope> sample(int which) {
  std::vector<re::RendezvousEnvelope> out;
  if (which == 0) {
    re::RendezvousEnvelope e;
    // r refers into e, so the response is filled in place and has to be complete before push_back
    // copies e.
    auto& r = e.set<re::kNatResponseField>({});
    r.port = 40000;
    // The list is optional and starts out absent; it has to be created before its members can be
    // assigned.
    r.server_list.emplace();
    r.server_list->serial = 7;
    r.server_list->servers = {"rs-a.example.net:21116", "rs-b.example.net:21116",
                              "198.51.100.7:21116"};
    out.push_back(e);
  } else {
    re::testing::RandomFill fill(99, false);
    for (int i = 0; i < 256; ++i) out.push_back(fill.envelope());
  }
  return out;
}

// Encodes with this code's own writer and returns std::string, the type ParseFromString takes.
// Order is kept: entry i is the encoding of envelope i.
std::vector<std::string> wire_of(const std::vector<re::RendezvousEnvelope>& envelopes) {
  std::vector<std::string> out;
  for (const auto& e : envelopes) {
    auto b = re::envelope_write_to_bytes(e);
    out.emplace_back(b->begin(), b->end());
  }
  return out;
}

void BM_EnvelopeEncode(benchmark::State& state) {
  const auto envelopes = sample(static_cast<int>(state.range(0)));
  std::vector<rendezvous_peer::RendezvousEnvelope> peers(envelopes.size());
  const auto wire = wire_of(envelopes);
  // The libprotobuf messages are filled by parsing our encoding, so both sides serialise the same
  // content. This happens before the loop and is not timed.
  for (size_t i = 0; i < wire.size(); ++i) peers[i].ParseFromString(wire[i]);
  Clock::duration ours{}, peer{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (const auto& e : envelopes) benchmark::DoNotOptimize(re::envelope_write_to_bytes(e));
    // One clock reading ends our leg and starts the peer's, so no time between the two goes
    // uncounted.
    const auto t1 = Clock::now();
    for (const auto& p : peers) benchmark::DoNotOptimize(p.SerializeAsString());
    const auto t2 = Clock::now();
    ours += t1 - t0;
    peer += t2 - t1;
  }
  // Divides the sums over all iterations instead of averaging a ratio per iteration: 3 ms against
  // 2 ms in total reports 1.5.
  state.counters["ratio"] = seconds(ours) / seconds(peer);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * envelopes.size()));
}
BENCHMARK(BM_EnvelopeEncode)->Arg(0)->Arg(1);

void BM_EnvelopeDecode(benchmark::State& state) {
  const auto wire = wire_of(sample(static_cast<int>(state.range(0))));
  Clock::duration ours{}, peer{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (const auto& w : wire) {
      benchmark::DoNotOptimize(re::envelope_parse_from_bytes(wyt_common::as_bytes(w)));
    }
    const auto t1 = Clock::now();
    for (const auto& w : wire) {
      // A fresh message for each parse puts its construction and destruction inside the peer's
      // time, matching our parser, which returns a new result on each call.
      rendezvous_peer::RendezvousEnvelope p;
      benchmark::DoNotOptimize(p.ParseFromString(w));
    }
    const auto t2 = Clock::now();
    ours += t1 - t0;
    peer += t2 - t1;
  }
  state.counters["ratio"] = seconds(ours) / seconds(peer);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_EnvelopeDecode)->Arg(0)->Arg(1);

}  // namespace

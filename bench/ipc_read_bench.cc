// Reading IPC frames beside simdjson and nlohmann-json on the same texts, in
// the same run. The peers that do the same work build the same `Data` value
// from the parsed text (bench/simdjson_data.h); each one's result is checked
// equal to json_read_data's before anything is timed. The ratio benchmarks
// time every contender over the same batch in each iteration, the order of
// the contenders turning by one each iteration, and report:
//   vs_dom_build      = IPC read time / simdjson DOM + building the Data
//   vs_ondemand_build = IPC read time / simdjson on demand + building the Data
//   vs_parse_only     = IPC read time / simdjson DOM parse alone (builds
//                       nothing usable: a floor, not a peer)
//   vs_nlohmann       = nlohmann parse time / IPC read time
//   value_build_share = share of the read time that copying the resulting
//                  value takes (the allocations of std::map and std::string
//                  that no reader of these types can avoid)
//   capture_bytes_per_input_byte = size of the buffered content of the same
//                  message with "c" before "t", per byte of its frame
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/bench_messages.h"
#include "bench/simdjson_data.h"
#include "libs/wyt_common/src/codec/json_capture.h"
#include "libs/wyt_common/src/codec/json_read.h"
#include "src/ipc/message/json_read.h"
#include "src/ipc/message/json_write.h"
#include "src/ipc/message/testing/member_order.h"

namespace {

using namespace libtessarel::ipc;
using namespace wyt_common::codec;
using bench_messages::mixed_set;
using bench_messages::sync_set;
using wyt_common::config::Config;
using wyt_common::config::Config2;

std::string text_of(const Data& d) {
  Bytes b = json_write_data(d);
  return {b.begin(), b.end()};
}

std::vector<std::string> texts_of(const std::vector<Data>& set) {
  std::vector<std::string> out;
  for (const auto& d : set) out.push_back(text_of(d));
  return out;
}

size_t total_size(const std::vector<std::string>& texts) {
  size_t n = 0;
  for (const auto& t : texts) n += t.size();
  return n;
}

std::vector<simdjson::padded_string> padded_of(const std::vector<std::string>& texts) {
  std::vector<simdjson::padded_string> out;
  for (const auto& t : texts) out.emplace_back(t);
  return out;
}

// Aborts unless both simdjson peers build what json_read_data reads: the
// ratios mean nothing otherwise.
void check_same_value(const std::vector<std::string>& texts) {
  simdjson::dom::parser dom;
  simdjson_data::OnDemandReader ondemand;
  for (const auto& t : texts) {
    const auto ours = json_read_data(t);
    const simdjson::padded_string p(t);
    const auto by_dom = simdjson_data::dom_read_data(dom, p);
    const auto by_ondemand = ondemand.read(p);
    if (!ours.ok() || !by_dom || !by_ondemand || !(*ours == *by_dom) || !(*ours == *by_ondemand)) {
      std::fprintf(stderr, "readers disagree on:\n%s\n", t.c_str());
      std::abort();
    }
  }
}

void BM_Read(benchmark::State& state, std::vector<Data> (*make)()) {
  const std::vector<std::string> texts = texts_of(make());
  for (auto _ : state) {
    for (const auto& t : texts) {
      auto d = json_read_data(t);
      benchmark::DoNotOptimize(d);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_size(texts)));
}

void BM_SimdjsonDomBuild(benchmark::State& state, std::vector<Data> (*make)()) {
  const std::vector<std::string> texts = texts_of(make());
  check_same_value(texts);
  const auto padded = padded_of(texts);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    for (const auto& p : padded) benchmark::DoNotOptimize(simdjson_data::dom_read_data(parser, p));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_size(texts)));
}

void BM_SimdjsonOnDemandBuild(benchmark::State& state, std::vector<Data> (*make)()) {
  const std::vector<std::string> texts = texts_of(make());
  check_same_value(texts);
  const auto padded = padded_of(texts);
  simdjson_data::OnDemandReader reader;
  for (auto _ : state) {
    for (const auto& p : padded) benchmark::DoNotOptimize(reader.read(p));
  }
  state.SetLabel(std::string(simdjson_data::OnDemandReader::implementation()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_size(texts)));
}

// simdjson's DOM parse alone: nothing usable is built.
void BM_SimdjsonParseOnly(benchmark::State& state, std::vector<Data> (*make)()) {
  const std::vector<std::string> texts = texts_of(make());
  const auto padded = padded_of(texts);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    for (const auto& p : padded) {
      auto doc = parser.parse(p);
      benchmark::DoNotOptimize(doc);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_size(texts)));
  state.SetLabel(simdjson::get_active_implementation()->name());
}

// Every contender over the same batch in each iteration; the time reported is
// the IPC reader's.
void BM_ReadRatio(benchmark::State& state, std::vector<Data> (*make)()) {
  using Clock = std::chrono::steady_clock;
  const std::vector<std::string> texts = texts_of(make());
  check_same_value(texts);
  const auto padded = padded_of(texts);
  std::vector<Data> parsed;
  for (const auto& t : texts) parsed.push_back(*json_read_data(t));
  simdjson::dom::parser dom;
  simdjson_data::OnDemandReader ondemand;
  constexpr int kBatch = 32;
  enum Leg { kOurs, kDomBuild, kOnDemandBuild, kParseOnly, kNlohmann, kCopy, kLegs };
  auto run = [&](int leg) {
    for (int i = 0; i < kBatch; ++i) {
      switch (leg) {
        case kOurs:
          for (const auto& t : texts) benchmark::DoNotOptimize(json_read_data(t));
          break;
        case kDomBuild:
          for (const auto& p : padded)
            benchmark::DoNotOptimize(simdjson_data::dom_read_data(dom, p));
          break;
        case kOnDemandBuild:
          for (const auto& p : padded) benchmark::DoNotOptimize(ondemand.read(p));
          break;
        case kParseOnly:
          for (const auto& p : padded) {
            auto doc = dom.parse(p);
            benchmark::DoNotOptimize(doc);
          }
          break;
        case kNlohmann:
          for (const auto& t : texts) benchmark::DoNotOptimize(nlohmann::json::parse(t));
          break;
        case kCopy:
          // The floor set by the model's own types: building (and dropping) a
          // deep copy of the values, which allocates what the reader must.
          for (const auto& d : parsed) {
            Data copy = d;
            benchmark::DoNotOptimize(copy);
          }
          break;
      }
    }
  };
  std::array<double, kLegs> total{};
  int first = 0;
  for (auto _ : state) {
    for (int k = 0; k < kLegs; ++k) {
      const int leg = (first + k) % kLegs;
      const auto t0 = Clock::now();
      run(leg);
      total[leg] += std::chrono::duration<double>(Clock::now() - t0).count();
      if (leg == kOurs)
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    first = (first + 1) % kLegs;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBatch * total_size(texts)));
  state.counters["vs_dom_build"] = total[kOurs] / total[kDomBuild];
  state.counters["vs_ondemand_build"] = total[kOurs] / total[kOnDemandBuild];
  state.counters["vs_parse_only"] = total[kOurs] / total[kParseOnly];
  state.counters["vs_nlohmann"] = total[kNlohmann] / total[kOurs];
  state.counters["value_build_share"] = total[kCopy] / total[kOurs];
}

void run_content_first(benchmark::State& state, std::vector<Data> (*make)()) {
  std::vector<std::string> texts;
  for (const auto& t : texts_of(make()))
    texts.push_back(libtessarel::ipc::testing::MemberOrder::content_first(t));
  for (auto _ : state) {
    for (const auto& t : texts) {
      auto d = json_read_data(t);
      benchmark::DoNotOptimize(d);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_size(texts)));
  // The capture of each frame's outer "c" value, per byte of the frames.
  size_t held = 0;
  for (const auto& t : texts) {
    if (t.rfind(R"({"c":)", 0) != 0) continue;
    JsonReader r(t);
    for (int k = 0; k < 5; ++k) r.advance();
    held += BufferedContent::capture(r).bytes_held();
  }
  state.counters["capture_bytes_per_input_byte"] =
      static_cast<double>(held) / static_cast<double>(total_size(texts));
}

BENCHMARK_CAPTURE(BM_Read, sync_config, sync_set);
BENCHMARK_CAPTURE(BM_SimdjsonDomBuild, sync_config, sync_set);
BENCHMARK_CAPTURE(BM_SimdjsonOnDemandBuild, sync_config, sync_set);
BENCHMARK_CAPTURE(BM_SimdjsonParseOnly, sync_config, sync_set);
BENCHMARK_CAPTURE(BM_Read, mixed, mixed_set);
BENCHMARK_CAPTURE(BM_SimdjsonDomBuild, mixed, mixed_set);
BENCHMARK_CAPTURE(BM_SimdjsonOnDemandBuild, mixed, mixed_set);
BENCHMARK_CAPTURE(BM_SimdjsonParseOnly, mixed, mixed_set);
BENCHMARK_CAPTURE(BM_ReadRatio, sync_config, sync_set)->UseManualTime();
BENCHMARK_CAPTURE(BM_ReadRatio, mixed, mixed_set)->UseManualTime();
BENCHMARK_CAPTURE(run_content_first, sync_config, sync_set);
BENCHMARK_CAPTURE(run_content_first, mixed, mixed_set);

}  // namespace

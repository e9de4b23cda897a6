// Reading IPC frames beside two general JSON parsers on the same texts, in the
// same run. The IPC reader does more than either (typed mapping, the model's
// validation); the counters give the ratios:
//   vs_nlohmann  = nlohmann parse time / IPC read time   (target >= 3)
//   vs_simdjson  = IPC read time / simdjson DOM time     (target <= 2)
//   value_build_share = share of the read time that copying the resulting
//                  value takes (the allocations of std::map and std::string
//                  that no reader of these types can avoid)
//   capture_bytes_per_input_byte = size of the buffered content of the same
//                  message with "c" before "t", per byte of its frame
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/bench_messages.h"
#include "libs/wyt_common/src/codec/json_capture.h"
#include "libs/wyt_common/src/codec/json_read.h"
#include "src/ipc/json_read.h"
#include "src/ipc/json_write.h"
#include "src/ipc/testing/member_order.h"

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

template <class F>
double seconds_per_run(F&& f, int runs) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / runs;
}

void run_set(benchmark::State& state, std::vector<Data> (*make)()) {
  const std::vector<std::string> texts = texts_of(make());
  for (auto _ : state) {
    for (const auto& t : texts) {
      auto d = json_read_data(t);
      benchmark::DoNotOptimize(d);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_size(texts)));

  simdjson::dom::parser parser;
  std::vector<simdjson::padded_string> padded;
  for (const auto& t : texts) padded.emplace_back(t);
  std::vector<Data> parsed;
  for (const auto& t : texts) parsed.push_back(*json_read_data(t));
  const int runs = 2000;
  double ours = seconds_per_run(
      [&] {
        for (const auto& t : texts) benchmark::DoNotOptimize(json_read_data(t));
      },
      runs);
  double nl = seconds_per_run(
      [&] {
        for (const auto& t : texts) benchmark::DoNotOptimize(nlohmann::json::parse(t));
      },
      runs);
  double sj = seconds_per_run(
      [&] {
        for (const auto& p : padded) {
          auto doc = parser.parse(p);
          benchmark::DoNotOptimize(doc);
        }
      },
      runs);
  // The floor set by the model's own types: building (and dropping) a deep
  // copy of the values, which allocates what the reader must allocate.
  double build = seconds_per_run(
      [&] {
        for (const auto& d : parsed) {
          Data copy = d;
          benchmark::DoNotOptimize(copy);
        }
      },
      runs);
  state.counters["vs_nlohmann"] = nl / ours;
  state.counters["vs_simdjson"] = ours / sj;
  state.counters["value_build_share"] = build / ours;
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

BENCHMARK_CAPTURE(run_set, sync_config, sync_set);
BENCHMARK_CAPTURE(run_set, mixed, mixed_set);
BENCHMARK_CAPTURE(run_content_first, sync_config, sync_set);
BENCHMARK_CAPTURE(run_content_first, mixed, mixed_set);

}  // namespace

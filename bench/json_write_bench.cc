// Writing IPC messages as JSON text, beside nlohmann-json serialising the same
// content in the same run. Two sets: a SyncConfig answer carrying a full
// configuration pair, and a mix of the messages the product exchanges.
// Each ratio benchmark times both writers over the same batch and reports how
// many times longer nlohmann takes: "vs_build_dump" builds its document from
// the message and dumps it (what a sender would do), "vs_dump" only dumps a
// document built beforehand.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/bench_messages.h"
#include "src/ipc/message/fields.h"
#include "src/ipc/message/json_write.h"

namespace {

using namespace libtessarel::ipc;
using bench_messages::mixed_set;
using bench_messages::sync_set;
using nlohmann::ordered_json;
using wyt_common::config::Config;
using wyt_common::config::Config2;

// nlohmann's document of a value, member for member what json_write_data writes.
struct ToNlohmann {
  // Overloads call one another recursively, and inside a class they may do so whatever their
  // order. Where a plain overload and a template match equally well the plain one wins, so a
  // ByteResult takes its own overload and not the variant template.
  ordered_json j(bool b) { return b; }
  ordered_json j(int32_t n) { return n; }
  ordered_json j(int64_t n) { return n; }
  ordered_json j(uint32_t n) { return n; }
  ordered_json j(uint64_t n) { return n; }
  // Widening is exact, but dump then prints the digits a double needs: 0.1f would come out as
  // 0.10000000149011612, while 1.5f stays 1.5.
  ordered_json j(float x) { return static_cast<double>(x); }
  ordered_json j(const std::string& s) { return s; }
  // Bytes become an array of numbers, so {1, 38} is written as [1,38].
  ordered_json j(const Bytes& b) {
    ordered_json a = ordered_json::array();
    for (uint8_t x : b) a.push_back(x);
    return a;
  }
  ordered_json j(const SharedBytes& b) { return j(Bytes(b.begin(), b.end())); }
  ordered_json j(MouseButton b) { return std::string(mouse_button_name(b)); }
  // The inner braces form one name and value pair, which nlohmann's list constructor turns into an
  // object with the single member "t".
  ordered_json j(PrivacyModeState s) {
    return ordered_json{{"t", std::string(privacy_mode_state_name(s))}};
  }
  // Three shapes: Raw is an object holding a number, Layout an object holding a string, and every
  // other kind a bare string with its name.
  ordered_json j(const Key& k) {
    ordered_json o = ordered_json::object();
    if (k.kind() == KeyKind::Raw) {
      o["Raw"] = k.code();
      return o;
    }
    if (k.kind() == KeyKind::Layout) {
      // Enough for the benchmark's ASCII characters.
      o["Layout"] = std::string(1, static_cast<char>(k.chr()));
      return o;
    }
    return std::string(k.name());
  }
  ordered_json j(const ByteResult& r) {
    ordered_json o = ordered_json::object();
    // The index decides, not the held type: 0 is written under "Ok" as a byte array, the other
    // alternative under "Err" as it is.
    if (r.index() == 0) {
      o["Ok"] = j(std::get<0>(r));
    } else {
      o["Err"] = std::get<1>(r);
    }
    return o;
  }
  template <class T>
  ordered_json j(const std::optional<T>& o) {
    return o ? j(*o) : ordered_json(nullptr);
  }
  template <class T>
  ordered_json j(const BoxedOptional<T>& o) {
    return o ? j(*o) : ordered_json(nullptr);
  }
  // Starting from array() and appending keeps this an array whatever it holds. A braced list would
  // become an object if each of its elements were a two-item array led by a string.
  template <class A, class B>
  ordered_json j(const std::pair<A, B>& p) {
    ordered_json a = ordered_json::array();
    a.push_back(j(p.first));
    a.push_back(j(p.second));
    return a;
  }
  template <class... T>
  ordered_json j(const std::tuple<T...>& t) {
    ordered_json a = ordered_json::array();
    // The comma fold appends the elements from left to right; an empty tuple gives [].
    std::apply([&](const auto&... e) { (a.push_back(j(e)), ...); }, t);
    return a;
  }
  template <class T>
  ordered_json j(const std::vector<T>& list) {
    ordered_json a = ordered_json::array();
    for (const auto& e : list) a.push_back(j(e));
    return a;
  }
  // std::map yields its keys sorted and ordered_json keeps insertion order, so the members come
  // out in key order.
  template <class T>
  ordered_json j(const std::map<std::string, T>& map) {
    ordered_json o = ordered_json::object();
    for (const auto& [k, v] : map) o[k] = j(v);
    return o;
  }
  // A tagged value: "t" holds the alternative's name and "c" its payload, in that order. A Fields
  // payload becomes an object of its members, Unit has no "c" at all, and the rest convert their
  // `value`, which may itself be a variant and nest another tag. The branches must stay `if
  // constexpr`, since an alternative without a `value` member would not compile otherwise.
  template <class... Ts>
  ordered_json j(const std::variant<Ts...>& var) {
    return std::visit(
        [&](const auto& alt) {
          using A = std::decay_t<decltype(alt)>;
          ordered_json o = ordered_json::object();
          o["t"] = std::string(A::kName);
          if constexpr (A::kPayload == PayloadKind::Fields) {
            o["c"] = object(alt);
          } else if constexpr (A::kPayload != PayloadKind::Unit) {
            o["c"] = j(alt.value);
          }
          return o;
        },
        var);
  }
  ordered_json j(const Socks5Server& s) { return object(s); }
  ordered_json j(const Config2& c) { return object(c); }
  ordered_json j(const Config& c) {
    ordered_json o = object(c);
    // An empty id is removed after the object is built, which leaves the order of the other
    // members as it was.
    if (c.id.empty()) o.erase("id");
    return o;
  }
  // Unlike the variants, the tag sits beside the fields in one object, with no "c" around them.
  ordered_json j(const Cursor& c) {
    ordered_json o = ordered_json::object();
    o["t"] = "Cursor";
    for_each_json_field<Cursor>([&](const auto& f) { o[std::string(f.name)] = j(c.*f.member); });
    return o;
  }
  template <class T>
  ordered_json object(const T& x) {
    ordered_json o = ordered_json::object();
    // Members appear in the order for_each_json_field visits them. `x.*f.member` reads as
    // `x.*(f.member)`: the descriptor holds a pointer to member that is applied to x.
    for_each_json_field<T>([&](const auto& f) { o[std::string(f.name)] = j(x.*f.member); });
    return o;
  }
};

std::string as_string(const Bytes& b) { return {b.begin(), b.end()}; }

// Aborts when the two writers disagree: the ratio means nothing then.
void check_same_text(const std::vector<Data>& set) {
  ToNlohmann conv;
  for (const Data& d : set) {
    const std::string ours = as_string(json_write_data(d));
    // dump() without arguments writes compact text, and the comparison is byte for byte, so member
    // order, number format and escaping all have to agree.
    const std::string theirs = conv.j(d).dump();
    if (ours != theirs) {
      std::fprintf(stderr, "writers disagree:\n%s\n%s\n", ours.c_str(), theirs.c_str());
      std::abort();
    }
  }
}

size_t text_size(const std::vector<Data>& set) {
  size_t n = 0;
  // Writes each message again just to measure it; the benchmarks call this after their timing
  // loop.
  for (const Data& d : set) n += json_write_data(d).size();
  return n;
}

void BM_WriteData(benchmark::State& state, std::vector<Data> (*make)()) {
  const auto set = make();
  for (auto _ : state) {
    for (const Data& d : set) benchmark::DoNotOptimize(json_write_data(d));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text_size(set)));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * set.size()));
}

void BM_NlohmannBuildDump(benchmark::State& state, std::vector<Data> (*make)()) {
  const auto set = make();
  ToNlohmann conv;
  for (auto _ : state) {
    // The time includes building the document, dumping it and destroying both temporaries.
    for (const Data& d : set) benchmark::DoNotOptimize(conv.j(d).dump());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text_size(set)));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * set.size()));
}

void BM_NlohmannDump(benchmark::State& state, std::vector<Data> (*make)()) {
  const auto set = make();
  ToNlohmann conv;
  std::vector<ordered_json> docs;
  // The documents are built ahead of the loop, so only dump() is timed.
  for (const Data& d : set) docs.push_back(conv.j(d));
  for (auto _ : state) {
    for (const auto& doc : docs) benchmark::DoNotOptimize(doc.dump());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text_size(set)));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * set.size()));
}

// Both writers over the same batch in each iteration; the time reported is
// ours, the counters say how many times longer nlohmann took.
void BM_Ratio(benchmark::State& state, std::vector<Data> (*make)()) {
  using Clock = std::chrono::steady_clock;
  const auto set = make();
  check_same_text(set);
  ToNlohmann conv;
  std::vector<ordered_json> docs;
  for (const Data& d : set) docs.push_back(conv.j(d));
  // Each clock interval covers 64 passes over the set, 1024 messages for the mixed one, which
  // makes the cost of reading the clock negligible.
  constexpr int kBatch = 64;
  double ours = 0, build_dump = 0, dump = 0;
  for (auto _ : state) {
    // The three legs run back to back in every iteration, so a slow change in machine speed
    // reaches all of them and largely cancels out in the ratios.
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      for (const Data& d : set) benchmark::DoNotOptimize(json_write_data(d));
    }
    auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      for (const Data& d : set) benchmark::DoNotOptimize(conv.j(d).dump());
    }
    auto t2 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      for (const auto& doc : docs) benchmark::DoNotOptimize(doc.dump());
    }
    auto t3 = Clock::now();
    const double o = std::chrono::duration<double>(t1 - t0).count();
    ours += o;
    build_dump += std::chrono::duration<double>(t2 - t1).count();
    dump += std::chrono::duration<double>(t3 - t2).count();
    // Only our leg is reported, so the library chooses the iteration count from it, though an
    // iteration really lasts as long as all three legs.
    state.SetIterationTime(o);
  }
  // The peer's time is on top here: 9 s against our 2 s reports 4.5, and higher is better for this
  // writer.
  state.counters["vs_build_dump"] = build_dump / ours;
  state.counters["vs_dump"] = dump / ours;
}

BENCHMARK_CAPTURE(BM_WriteData, sync_config, sync_set);
BENCHMARK_CAPTURE(BM_NlohmannBuildDump, sync_config, sync_set);
BENCHMARK_CAPTURE(BM_NlohmannDump, sync_config, sync_set);
BENCHMARK_CAPTURE(BM_WriteData, mixed, mixed_set);
BENCHMARK_CAPTURE(BM_NlohmannBuildDump, mixed, mixed_set);
BENCHMARK_CAPTURE(BM_NlohmannDump, mixed, mixed_set);
// UseManualTime makes the library use the value given to SetIterationTime; without it the reported
// time would cover nlohmann's legs too.
BENCHMARK_CAPTURE(BM_Ratio, sync_config, sync_set)->UseManualTime();
BENCHMARK_CAPTURE(BM_Ratio, mixed, mixed_set)->UseManualTime();

}  // namespace

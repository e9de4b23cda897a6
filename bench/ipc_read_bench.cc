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

#include <chrono>
#include <nlohmann/json.hpp>
#include <simdjson.h>
#include <string>
#include <vector>

#include "src/ipc/json_read.h"
#include "src/ipc/buffered_content.h"
#include "src/ipc/json_value.h"
#include "src/ipc/json_write.h"
#include "src/ipc/testing/member_order.h"

namespace {

using namespace libtessarel::ipc;
using wyt_common::config::Config;
using wyt_common::config::Config2;

std::string text_of(const Data& d) {
  Bytes b = json_write_data(d);
  return {b.begin(), b.end()};
}

// The frames of the writer benchmark (json_write_bench.cc), so the two read
// and write the same texts.
Bytes filled(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 37);
  return b;
}

std::pair<Config, Config2> config_pair() {
  Config c;
  c.id = "1234567890";
  c.enc_id = "00" + std::string(56, 'A') + "==";
  c.password = "01" + std::string(88, 'p');
  c.salt = "x1y2z3";
  c.key_pair = {filled(64, 1), filled(32, 2)};
  c.key_confirmed = true;
  c.keys_confirmed = {{"rs1.example.net", true}, {"rs2.example.net:21116", false}};
  Config2 c2;
  c2.rendezvous_server = "rs1.example.net:21116";
  c2.nat_type = 1;
  c2.serial = 3;
  c2.unlock_pin = "00" + std::string(40, 'u');
  c2.trusted_devices = "00" + std::string(300, 'T') + "==";
  c2.socks = Socks5Server{"socks5://10.0.0.1:1080", "user", "secret"};
  const char* keys[] = {
      "allow-websocket", "api-server",          "audio-input",      "custom-rendezvous-server",
      "direct-server",   "disable-udp",         "enable-hwcodec",   "key",
      "local-ip-addr",   "proxy-url",           "relay-server",     "rendezvous-servers",
      "stop-service",    "verification-method", "voice-call-input", "whitelist"};
  int i = 0;
  for (const char* k : keys) c2.options[k] = (i++ % 3 == 0) ? "Y" : "value-" + std::to_string(i);
  return {c, c2};
}

std::vector<Data> sync_set() { return {data::SyncConfig{config_pair()}}; }

std::vector<Data> mixed_set() {
  OptionMap options;
  for (int i = 0; i < 10; ++i) options["option-" + std::to_string(i)] = i % 2 ? "Y" : "";
  std::vector<std::pair<std::string, uint64_t>> files;
  for (int i = 0; i < 5; ++i)
    files.emplace_back("dir/file-" + std::to_string(i) + ".txt", 4096u * i);
  return {
      data::SyncConfig{},
      data::SyncConfig{config_pair()},
      data::Close{},
      data::Login{.id = 12,
                  .peer_id = "987654321",
                  .name = "Jo \"The Admin\"",
                  .avatar = "",
                  .authorized = true,
                  .port_forward = "",
                  .keyboard = true,
                  .clipboard = true,
                  .audio = true,
                  .file = true,
                  .file_transfer_enabled = true},
      data::Options{options},
      data::Keyboard{data_keyboard::KeyDown{Key::layout(U'a')}},
      data::Keyboard{data_keyboard::KeyUp{Key(KeyKind::Shift)}},
      data::Mouse{data_mouse::MoveTo{{1280, -40}}},
      data::FS{fs_message::NewWrite{"/Users/jo/Downloads", 7, 0, files, true, 40960, 3}},
      data::FS{fs_message::WriteBlock{7, 2, SharedBytes(filled(512, 9)), false}},
      data::Whiteboard{{"wb", custom_event::Cursor{Cursor{1.5f, 2.0f, 0xFF00FF00u, 1, "pen"}}}},
      data::SocksWs{
          std::pair{std::optional<Socks5Server>(Socks5Server{"h:1", "u", "p"}), std::string("Y")}},
      data::ChatMessage{"hello\nworld \xc3\xa9t\xc3\xa9 \"quoted\" tab\t"},
      data::FileDigestFromCM{7, 2, 1700000000000u, 40960u, true, 3},
      data::DataPortableService{
          data_portable_service::Mouse{{filled(24, 3), 5, "move", 7u, false, true}}},
      data::NatType{1},
  };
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
  double ours = seconds_per_run([&] {
    for (const auto& t : texts) benchmark::DoNotOptimize(json_read_data(t));
  }, runs);
  double nl = seconds_per_run([&] {
    for (const auto& t : texts) benchmark::DoNotOptimize(nlohmann::json::parse(t));
  }, runs);
  double sj = seconds_per_run([&] {
    for (const auto& p : padded) {
      auto doc = parser.parse(p);
      benchmark::DoNotOptimize(doc);
    }
  }, runs);
  // The floor set by the model's own types: building (and dropping) a deep
  // copy of the values, which allocates what the reader must allocate.
  double build = seconds_per_run([&] {
    for (const auto& d : parsed) {
      Data copy = d;
      benchmark::DoNotOptimize(copy);
    }
  }, runs);
  state.counters["vs_nlohmann"] = nl / ours;
  state.counters["vs_simdjson"] = ours / sj;
  state.counters["value_build_share"] = build / ours;
}

void run_content_first(benchmark::State& state, std::vector<Data> (*make)()) {
  std::vector<std::string> texts;
  for (const auto& t : texts_of(make())) texts.push_back(libtessarel::ipc::testing::MemberOrder::content_first(t));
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
  state.counters["capture_bytes_per_input_byte"] = static_cast<double>(held) / static_cast<double>(total_size(texts));
}

BENCHMARK_CAPTURE(run_set, sync_config, sync_set);
BENCHMARK_CAPTURE(run_set, mixed, mixed_set);
BENCHMARK_CAPTURE(run_content_first, sync_config, sync_set);
BENCHMARK_CAPTURE(run_content_first, mixed, mixed_set);

}  // namespace

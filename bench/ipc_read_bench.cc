// Reading IPC frames beside two general JSON parsers on the same texts, in the
// same run. The IPC reader does more than either (typed mapping, the model's
// validation); the counters give the ratios:
//   vs_nlohmann  = nlohmann parse time / IPC read time   (target >= 3)
//   vs_simdjson  = IPC read time / simdjson DOM time     (target <= 2)
#include <benchmark/benchmark.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <simdjson.h>
#include <string>
#include <vector>

#include "src/ipc/json_read.h"
#include "src/ipc/json_write.h"

namespace {

using namespace libtessarel::ipc;

std::string text_of(const Data& d) {
  Bytes b = json_write_data(d);
  return {b.begin(), b.end()};
}

std::string sync_config_frame() {
  Config c;
  c.id = "123456789";
  c.enc_id = "00" + std::string(60, 'e');
  c.password = "01" + std::string(40, 'p');
  c.salt = "abcdefgh";
  c.key_pair = {Bytes(64, 200), Bytes(32, 100)};
  c.key_confirmed = true;
  for (int i = 0; i < 4; ++i) c.keys_confirmed["host" + std::to_string(i)] = i % 2 == 0;
  Config2 c2;
  c2.rendezvous_server = "rs.example.net:21116";
  c2.nat_type = 1;
  c2.serial = 3;
  c2.unlock_pin = "00" + std::string(30, 'u');
  c2.trusted_devices = "00" + std::string(200, 't');
  c2.socks = Socks5Server{"socks5://127.0.0.1:1080", "user", "pass"};
  for (int i = 0; i < 40; ++i) c2.options["option-" + std::to_string(i)] = "value-" + std::to_string(i * 7);
  return text_of(data::SyncConfig{std::pair{c, c2}});
}

std::string login_frame() {
  data::Login l{};
  l.id = 42;
  l.peer_id = "987654321";
  l.name = "Peer Name";
  l.avatar = "https://example.net/a.png";
  l.port_forward = "";
  l.keyboard = l.clipboard = l.audio = true;
  return text_of(l);
}

std::string file_list_frame() {
  fs_message::NewWrite w;
  w.path = "/Users/someone/Documents";
  w.id = 7;
  w.file_num = 1;
  for (int i = 0; i < 100; ++i) w.files.emplace_back("file-" + std::to_string(i) + ".txt", 1000u * i);
  w.total_size = 123456789;
  return text_of(data::FS{w});
}

std::string close_frame() { return text_of(data::Close{}); }

template <class F>
double seconds_per_run(F&& f, int runs) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / runs;
}

void run_frame(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto d = json_read_data(text);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));

  simdjson::dom::parser parser;
  simdjson::padded_string padded(text);
  const int runs = 2000;
  double ours = seconds_per_run([&] { benchmark::DoNotOptimize(json_read_data(text)); }, runs);
  double nl = seconds_per_run([&] { benchmark::DoNotOptimize(nlohmann::json::parse(text)); }, runs);
  double sj = seconds_per_run([&] {
    auto doc = parser.parse(padded);
    benchmark::DoNotOptimize(doc);
  }, runs);
  state.counters["vs_nlohmann"] = nl / ours;
  state.counters["vs_simdjson"] = ours / sj;
}

void BM_IpcRead_SyncConfig(benchmark::State& s) { run_frame(s, sync_config_frame()); }
void BM_IpcRead_Login(benchmark::State& s) { run_frame(s, login_frame()); }
void BM_IpcRead_FileList(benchmark::State& s) { run_frame(s, file_list_frame()); }
void BM_IpcRead_Close(benchmark::State& s) { run_frame(s, close_frame()); }

BENCHMARK(BM_IpcRead_SyncConfig);
BENCHMARK(BM_IpcRead_Login);
BENCHMARK(BM_IpcRead_FileList);
BENCHMARK(BM_IpcRead_Close);

}  // namespace

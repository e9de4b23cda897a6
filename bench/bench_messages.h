// The messages both IPC text benchmarks use, so the writer and the reader are
// measured on the same texts: one SyncConfig carrying a full pair, and a mixed
// set of sixteen messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/ipc/message/data.h"

namespace bench_messages {

using namespace libtessarel::ipc;
using wyt_common::Bytes;
using wyt_common::config::Config;
using wyt_common::config::Config2;
using wyt_common::config::OptionMap;
using wyt_common::config::Socks5Server;

// Byte i is seed + i * 37 cut to its low eight bits, so filled(64, 1) starts 1, 38, 75, 112, 149,
// 186, 223 and then wraps from 260 to 4. As 37 is odd, no value repeats within 256 bytes, and the
// numbers written to JSON vary between one and three digits.
inline Bytes filled(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 37);
  return b;
}

// Every value is fixed, so repeated calls give equal pairs. The id must stay non-empty if the text
// is to carry it: ToNlohmann leaves an empty one out.
inline std::pair<Config, Config2> config_pair() {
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
  // The condition tests i before the increment and the string is built after it: key 0 gets "Y",
  // key 1 "value-2", key 2 "value-3" and key 3 "Y" again. Six of the sixteen options end up as
  // "Y".
  for (const char* k : keys) c2.options[k] = (i++ % 3 == 0) ? "Y" : "value-" + std::to_string(i);
  return {c, c2};
}

inline std::vector<Data> sync_set() { return {data::SyncConfig{config_pair()}}; }

inline std::vector<Data> mixed_set() {
  OptionMap options;
  // Even numbers get an empty string and odd ones "Y", so both empty and set values are written.
  for (int i = 0; i < 10; ++i) options["option-" + std::to_string(i)] = i % 2 ? "Y" : "";
  std::vector<std::pair<std::string, uint64_t>> files;
  for (int i = 0; i < 5; ++i)
    files.emplace_back("dir/file-" + std::to_string(i) + ".txt", 4096u * i);
  // Two values are bound by what ToNlohmann can express: the Layout key has to be ASCII, because
  // it is cast to a single char, and the cursor's floats 1.5 and 2.0 are exact, so widening them
  // to double adds no digits. The chat text mixes a newline, quotes, a tab and two-byte UTF-8
  // characters to exercise escaping.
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

}  // namespace bench_messages

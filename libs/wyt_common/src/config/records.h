// The plain configuration records, shared by the configuration store (which
// keeps them in TOML files) and the IPC message model (which carries them in
// SyncConfig). Plain values: copied whole, compared field by field in
// declaration order.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/wyt_common/src/base/bytes.h"

namespace wyt_common::config {

// Option maps: text to text, keys compared byte for byte. No order is promised
// to readers; std::map keeps iteration (and so written files and messages)
// deterministic.
using OptionMap = std::map<std::string, std::string>;

// What a whole-record replacement did: nothing (equal records), replaced and
// stored, or nothing because the store failed (memory keeps the former record).
enum class SetOutcome { kEqual, kStored, kNotStored };

// Main configuration record.
struct Config {
  std::string id;        // device ID in plain text; never written to the file
  std::string enc_id;    // the stored (encrypted) form of id
  std::string password;  // permanent-password storage
  std::string salt;
  std::pair<Bytes, Bytes> key_pair;  // secret key, public key; empty secret = none
  bool key_confirmed = false;
  std::map<std::string, bool> keys_confirmed;
  bool operator==(const Config&) const = default;
};

// Proxy setting stored by the user.
struct Socks5Server {
  std::string proxy;
  std::string username;
  std::string password;
  bool operator==(const Socks5Server&) const = default;
};

// Second configuration record.
struct Config2 {
  std::string rendezvous_server;
  int32_t nat_type = 0;
  int32_t serial = 0;
  std::string unlock_pin;
  std::string trusted_devices;  // EncryptedText of the trusted-device list's JSON
  std::optional<Socks5Server> socks;
  OptionMap options;
  bool operator==(const Config2&) const = default;
};

// Local configuration record.
struct LocalConfig {
  std::string remote_id;
  std::string kb_layout_type;
  std::array<int32_t, 4> size{0, 0, 0, 0};
  std::vector<std::string> fav;
  OptionMap options;
  OptionMap ui_flutter;
  bool operator==(const LocalConfig&) const = default;
};

}  // namespace wyt_common::config

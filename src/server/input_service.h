// The record of keys this service has injected as pressed, and their release:
// a key held too long, or every key when the service ends, leaves the record
// and gets a key-up event posted from the main dispatch queue through the
// key-injection library. The key-up jobs run only when the main thread serves
// its dispatch queue; the release functions return without waiting for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "libs/tastvik/src/key.h"
#include "libs/tastvik/src/raw_key.h"

namespace libtessarel::server::input_service {

// A reading of the uptime clock.
struct Instant {
  uint64_t sec = 0;
  uint32_t nsec = 0;
  bool operator==(const Instant&) const = default;
};
Instant uptime_now();

// A key of the record: a raw platform key, or a key code (0 to 9998 a
// control-key code of CONTROL_KEY_MAP; 9999 and up the character whose scalar
// value is the code minus 9999).
class PressedKey {
 public:
  enum class Kind : uint8_t { Raw, Code };
  static PressedKey raw(tastvik::RawKey key) { return PressedKey(Kind::Raw, key, 0); }
  static PressedKey code(uint64_t code) { return PressedKey(Kind::Code, {}, code); }

  Kind kind() const { return kind_; }
  const tastvik::RawKey& raw_key() const { return raw_; }
  uint64_t code_value() const { return code_; }
  bool operator==(const PressedKey&) const = default;

 private:
  PressedKey(Kind kind, tastvik::RawKey raw, uint64_t code) : kind_(kind), raw_(raw), code_(code) {}
  Kind kind_;
  tastvik::RawKey raw_{tastvik::RawKeyKind::ScanCode, 0};
  uint64_t code_ = 0;
};

struct PressedKeyHash {
  size_t operator()(const PressedKey& k) const;
};

struct PressedKeys {
  std::mutex mutex;
  std::unordered_map<PressedKey, Instant, PressedKeyHash> keys;  // key -> last press
};
// Created empty on first use, never destroyed.
PressedKeys& PRESSED_KEYS();

// Control-key code to key: codes 1 to 75.
const std::unordered_map<uint32_t, tastvik::Key>& CONTROL_KEY_MAP();

// Keys held at least this long are released by release_stuck_keys(false).
inline constexpr uint64_t kKeyDownTimeoutMs = 360000;

// The exit hook: releases every recorded key, then logs
// "fix_key_down_timeout_at_exit". Only the first call in a process does anything.
void fix_key_down_timeout_at_exit();

// Releases the keys held kKeyDownTimeoutMs or longer, or every key when `force`:
// each leaves the record and a key-up job for it is queued on the main queue.
void release_stuck_keys(bool force);

// Records a press (the uptime now, replacing an earlier one) or forgets the key.
void record_key_state(const PressedKey& key, bool down);

// The main-queue job: `job` is a heap PressedKey that the job owns and frees.
// Posts the key's key-up and logs "Fixed <key> timeout" at Debug level; a
// control-key code without a key is dropped silently.
void post_key_up(void* job);

// Posts a key-up for a raw key through the raw-key poster.
void simulate_raw_key_up(const tastvik::RawKey& key);

// "Alt", "Layout('a')", "Raw(300)".
std::string key_debug_name(const tastvik::Key& key);

}  // namespace libtessarel::server::input_service

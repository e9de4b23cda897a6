// Trusted devices: remote devices the user marked as trusted, each for 90 days
// from its time stamp. The list lives encrypted in Config2.trusted_devices; a
// decoded copy is cached process-wide. Lock order: CONFIG, CONFIG2, the cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/wyt_common/src/base/bytes.h"
#include "libs/wyt_common/src/base/result.h"

namespace wyt_common::config {

struct TrustedDevice {
  Bytes hwid;
  int64_t time = 0;  // milliseconds since the Unix epoch
  std::string id;
  std::string name;
  std::string platform;
  bool operator==(const TrustedDevice&) const = default;
};
using TrustedDevices = std::vector<TrustedDevice>;

// 90 days in milliseconds.
inline constexpr int64_t kTrustedDeviceLifetimeMs = 7'776'000'000;
// The longest JSON text of a list that is stored.
inline constexpr size_t kMaxTrustedDevicesJsonLen = 1'048'576;

// The system clock in whole milliseconds since the epoch; 0 before the epoch.
int64_t current_time_millis();

// The clock the expiry rule reads; tests replace it (nullptr restores the
// system clock). Set it before other threads use the list.
using MillisClock = int64_t (*)();
void set_trusted_devices_clock(MillisClock clock);

// An entry expires once its time plus 90 days lies before `now_ms`; an entry
// exactly 90 days old is still valid. Safe for every `time`, however large.
bool trusted_device_expired(const TrustedDevice& device, int64_t now_ms);

// Removes expired entries, keeping the order of the rest; returns how many went.
size_t prune_expired_trusted_devices(TrustedDevices& devices, int64_t now_ms);

// The compact JSON text of a list: [{"hwid":[1,2],"time":5,"id":"..","name":"..",
// "platform":".."}], keys in that order, no white space.
std::string trusted_devices_to_json(const TrustedDevices& devices);

// Reads the JSON text of a list: one array whose elements are objects with all
// five keys (any order, each once, other keys skipped) or arrays of exactly five
// values in field order; `hwid` is an array of bytes or a string.
Result<TrustedDevices> trusted_devices_from_json(std::string_view text);

// Prunes, encodes, encrypts and stores the list in Config2 and fills the cache.
// A list whose JSON text exceeds kMaxTrustedDevicesJsonLen is refused with an
// Error record and changes nothing. An empty list clears the stored list.
void set_trusted_devices(TrustedDevices devices);

// The current list (cached once decoded); an undecryptable or malformed stored
// text reads as the empty list. Expired entries are pruned and the shorter list
// stored.
TrustedDevices get_trusted_devices();

// The JSON text of get_trusted_devices().
std::string get_trusted_devices_json();

// Removes every entry whose hwid equals one of `hwids` and stores the rest,
// also when nothing matched.
void remove_trusted_devices(const std::vector<Bytes>& hwids);

// Marks the cached list stale so that the next get_trusted_devices decodes
// Config2 again. Called by the Config2 setter, under the write lock of CONFIG2,
// when it replaced trusted_devices.
void invalidate_trusted_devices_cache();

}  // namespace wyt_common::config

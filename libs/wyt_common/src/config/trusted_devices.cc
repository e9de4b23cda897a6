/*
 * Keeps the list of trusted devices in three forms: records in memory, JSON text, and the
 * encrypted text in Config2. A store prunes, encodes, encrypts and writes the file, and only then
 * replaces the cached list; a read goes the other way and runs only while nothing is cached. A
 * generation number in the cache settles races between a slow read and a store or invalidation.
 * Parsing is strict: a single bad element makes the whole list fail rather than being dropped.
 */
#include "libs/wyt_common/src/config/trusted_devices.h"

#include <array>
#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <string>

#include "libs/wyt_common/src/base/no_destructor.h"
#include "libs/wyt_common/src/base/rw_locked.h"
#include "libs/wyt_common/src/base/utf8.h"
#include "libs/wyt_common/src/codec/json_read.h"
#include "libs/wyt_common/src/codec/json_write.h"
#include "libs/wyt_common/src/config/config2.h"
#include "libs/wyt_common/src/config/config_file.h"
#include "libs/wyt_common/src/config/config_record.h"
#include "libs/wyt_common/src/config/password_security.h"
#include "libs/wyt_common/src/log/log.h"

namespace wyt_common::config {

namespace {

std::atomic<MillisClock> g_clock{nullptr};

int64_t now_for_expiry() {
  // Loaded once into a local, so that a concurrent reset to nullptr cannot fall between the test
  // and the call.
  MillisClock clock = g_clock.load(std::memory_order_acquire);
  return clock ? clock() : current_time_millis();
}

using codec::JsonErrorKind;
using codec::JsonNumber;
using codec::JsonReader;

// Skipped members are checked as a general JSON parser checks them: strict
// strings and floats within the 64-bit range, at any depth.
constexpr codec::JsonSkipRules kSkipRules{.strict_strings = true, .finite_numbers = true};

// Does not return, which the readers below rely on: they carry on after a check without a return
// or an else.
[[noreturn]] void reject(JsonReader& r, std::string message) {
  r.fail_fatal(JsonErrorKind::InvalidValue, std::move(message));
}

// A JSON integer; "-0" is the integer 0 here, as lists have always been read.
int64_t read_integer(JsonReader& r, const char* what) {
  const int c = r.peek_ws();
  if (c != '-' && !(c >= '0' && c <= '9')) reject(r, std::string("invalid type for ") + what);
  const JsonNumber n = r.scan_number();
  switch (n.cls) {
    case JsonNumber::NonNegative:
      // The scanner delivers non-negative numbers unsigned, so 9223372036854775808, one above the
      // int64_t maximum, arrives here and must be refused before the cast would turn it negative.
      if (n.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) break;
      return static_cast<int64_t>(n.u);
    case JsonNumber::Negative:
      return n.i;
    case JsonNumber::Float:
      // The scanner classes "-0" as a float. Comparing the raw text lets in just that spelling;
      // "-0.0" and "1e3" are still refused although their values are whole.
      if (std::string_view(n.begin, static_cast<size_t>(n.end - n.begin)) == "-0") return 0;
      break;
  }
  reject(r, std::string("invalid type for ") + what);
}

Bytes read_hwid(JsonReader& r) {
  const int c = r.peek_ws();
  // A string stands for its own bytes: "abc" gives {97, 98, 99}. Such an entry is written back as
  // a byte list, so the string form does not survive a store.
  if (c == '"') return to_bytes(r.read_string_raw(codec::StringMode::Text));
  if (c != '[') reject(r, "invalid type for hwid");
  Bytes hwid;
  r.read_seq([&] {
    const int64_t b = read_integer(r, "hwid");
    if (b < 0 || b > 255) reject(r, "invalid byte");
    hwid.push_back(static_cast<uint8_t>(b));
  });
  return hwid;
}

// `field` is an index into kNames of read_device: 0 hwid, 1 time, 2 id, 3 name, and 4 platform
// through the last branch. The two must be changed together, and the array form depends on the
// same order.
void read_field(JsonReader& r, TrustedDevice& d, size_t field) {
  switch (field) {
    case 0:
      d.hwid = read_hwid(r);
      break;
    case 1:
      d.time = read_integer(r, "time");
      break;
    default: {
      if (r.peek_ws() != '"') reject(r, "invalid type: expected a string");
      std::string& target = field == 2 ? d.id : field == 3 ? d.name : d.platform;
      target = r.read_string();
    }
  }
}

TrustedDevice read_device(JsonReader& r) {
  static constexpr std::array<std::string_view, 5> kNames = {"hwid", "time", "id", "name",
                                                             "platform"};
  TrustedDevice d;
  const int c = r.peek_ws();
  if (c == '[') {
    JsonReader::Level level(r);
    r.advance();
    bool first = true;
    // The array form has no keys, so position alone decides the field. Exactly five values are
    // required: running out inside the loop and finding a sixth after it are both errors.
    for (size_t k = 0; k < kNames.size(); ++k) {
      if (!r.next_element(first))
        reject(r, "invalid length, expected struct TrustedDevice with 5 elements");
      read_field(r, d, k);
    }
    if (r.next_element(first))
      reject(r, "invalid length, expected struct TrustedDevice with 5 elements");
    r.end_seq();
    return d;
  }
  if (c != '{') reject(r, "invalid type");
  // Bit k is set once kNames[k] has been read. All five give binary 11111, that is 31; an object
  // without "platform" ends at 15 and is refused.
  unsigned seen = 0;
  r.read_object([&](std::string_view key) {
    size_t k = 0;
    while (k < kNames.size() && kNames[k] != key) ++k;
    // Only known keys are checked for repeats. An unknown key leaves k at 5, has no bit in `seen`,
    // and may occur any number of times.
    if (k < kNames.size() && (seen & (1u << k)))
      reject(r, "duplicate field `" + std::string(key) + "`");
    r.expect_colon();
    if (k == kNames.size()) {
      r.skip_value(kSkipRules);
      return;
    }
    seen |= 1u << k;
    read_field(r, d, k);
  });
  if (seen != (1u << kNames.size()) - 1) reject(r, "missing field");
  return d;
}

}  // namespace

int64_t current_time_millis() {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<milliseconds>(system_clock::now().time_since_epoch());
  return since_epoch.count() < 0 ? 0 : since_epoch.count();
}

void set_trusted_devices_clock(MillisClock clock) {
  g_clock.store(clock, std::memory_order_release);
}

bool trusted_device_expired(const TrustedDevice& device, int64_t now_ms) {
  // time + lifetime < now, rearranged so that no in-range time can overflow.
  int64_t threshold;
  // The subtraction overflows only when now_ms is so close to the int64_t minimum that the
  // threshold would lie below every possible time, so nothing can have expired. Otherwise, with
  // now_ms 10000000000 the threshold is 2224000000: a time of 2224000000 is kept and 2223999999 is
  // expired.
  if (__builtin_sub_overflow(now_ms, kTrustedDeviceLifetimeMs, &threshold)) return false;
  return device.time < threshold;
}

size_t prune_expired_trusted_devices(TrustedDevices& devices, int64_t now_ms) {
  return std::erase_if(devices,
                       [&](const TrustedDevice& d) { return trusted_device_expired(d, now_ms); });
}

std::string trusted_devices_to_json(const TrustedDevices& devices) {
  Bytes text;
  {
    codec::JsonOut out(text);
    out.put('[');
    for (size_t i = 0; i < devices.size(); ++i) {
      const TrustedDevice& d = devices[i];
      if (i > 0) out.put(',');
      out.put("{\"hwid\":");
      codec::json_write_byte_list(d.hwid, out);
      out.put(",\"time\":");
      codec::json_write_integer(d.time, out);
      out.put(",\"id\":");
      codec::json_write_string(d.id, out);
      out.put(",\"name\":");
      codec::json_write_string(d.name, out);
      out.put(",\"platform\":");
      codec::json_write_string(d.platform, out);
      out.put('}');
    }
    out.put(']');
  }
  return std::string(text.begin(), text.end());
}

Result<TrustedDevices> trusted_devices_from_json(std::string_view text) {
  // A general JSON parser passes over a byte-order mark at the start; stored
  // lists have always been read so.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // Checked over the whole text at once, so keys and skipped members are covered as well as the
  // stored fields.
  if (!is_valid_utf8(text)) return Err(ErrorCode::kDataLoss, "invalid UTF-8");
  return codec::read_json(text, {.what = "trusted devices"}, [](JsonReader& r) {
    if (r.peek_ws() != '[') reject(r, "invalid type, expected a sequence");
    TrustedDevices devices;
    r.read_seq([&] { devices.push_back(read_device(r)); });
    // A negative result means the end of the text; anything else after the closing bracket, apart
    // from white space, makes the list invalid.
    if (r.peek_ws() >= 0) r.fail(JsonErrorKind::TrailingCharacters);
    return devices;
  });
}

namespace {

constexpr const char* kTarget = "wyt_common::config";

// The decoded list. `loaded` tells whether it reflects Config2; `generation`
// counts every replacement and invalidation, so that a reader that decoded an
// older Config2 never puts its result back over a newer list.
struct TrustedDevicesCache {
  TrustedDevices devices;
  bool loaded = false;
  uint64_t generation = 0;
};

RwLocked<TrustedDevicesCache>& TRUSTED_DEVICES_CACHE() {
  static NoDestructor<RwLocked<TrustedDevicesCache>> v;
  return *v;
}

}  // namespace

void set_trusted_devices(TrustedDevices devices) {
  // The key-pair fallback must be in place before the list is sealed.
  ensure_key_pair_access();
  prune_expired_trusted_devices(devices, now_for_expiry());
  const std::string json = trusted_devices_to_json(devices);
  // The limit applies to the plain JSON, after pruning, so expired entries do not count towards
  // it. Returning here leaves Config2, its file and the cache as they were.
  if (json.size() > kMaxTrustedDevicesJsonLen) {
    LOG_ERROR(kTarget, "Trusted devices too large: {}", json.size());
    return;
  }
  std::optional<std::string> encrypted = password_security::encrypt_str_checked(json);
  if (!encrypted) {
    LOG_ERROR(kTarget, "Failed to store 2 config: {}", kSealFailed);
    return;
  }
  // The write lock of CONFIG2 is held across the file store and the cache update, so no other
  // writer can slip in between and leave the cache showing a different list than Config2. The
  // cache lock is taken inside it, as the lock order demands.
  CONFIG2().write([&](Config2& config) {
    std::string previous = std::move(config.trusted_devices);
    config.trusted_devices = std::move(*encrypted);
    if (!store_config2(config)) {
      // The file was not written, so the old text goes back in memory. The cache has not been
      // touched yet and still matches it.
      config.trusted_devices = std::move(previous);
      return;
    }
    TRUSTED_DEVICES_CACHE().write([&](TrustedDevicesCache& cache) {
      cache.devices = std::move(devices);
      cache.loaded = true;
      ++cache.generation;
    });
  });
}

TrustedDevices get_trusted_devices() {
  auto& cache = TRUSTED_DEVICES_CACHE();
  uint64_t generation = 0;
  {
    std::shared_lock lock(cache.mutex());
    if (cache.unlocked().loaded) return cache.unlocked().devices;
    // Taken under the same lock as the `loaded` test and before Config2 is read, so that any
    // change made after this point shows up as a different number below.
    generation = cache.unlocked().generation;
  }
  const std::string stored = CONFIG2().read([](const Config2& c) { return c.trusted_devices; });
  const auto opened = password_security::decrypt_str_or_original(stored);
  // Nothing is cached here, so a later call tries to decrypt again. A text that decrypts but does
  // not parse is different: its empty list is cached below.
  if (!opened.decrypted) return {};
  auto parsed = trusted_devices_from_json(opened.text);
  TrustedDevices devices = parsed ? std::move(*parsed) : TrustedDevices{};
  // No lock may be held here, because set_trusted_devices takes CONFIG2 and then the cache. If it
  // succeeds it raises the generation, say from 4 to 5, and the block below returns the list it
  // cached; if the store fails the generation stays 4 and the pruned list is cached here.
  if (prune_expired_trusted_devices(devices, now_for_expiry()) > 0) set_trusted_devices(devices);
  return cache.write([&](TrustedDevicesCache& c) {
    if (c.generation == generation) {
      c.devices = devices;
      c.loaded = true;
      return devices;
    }
    // Replaced meanwhile (by the store above or by another thread): the cache
    // holds the newer list. After an invalidation it holds none, and this
    // result stays uncached.
    return c.loaded ? c.devices : devices;
  });
}

std::string get_trusted_devices_json() { return trusted_devices_to_json(get_trusted_devices()); }

void remove_trusted_devices(const std::vector<Bytes>& hwids) {
  TrustedDevices devices = get_trusted_devices();
  // Works on a copy of the list, and drops every entry with a matching hwid, duplicates included.
  std::erase_if(devices, [&](const TrustedDevice& d) {
    for (const Bytes& h : hwids) {
      if (h == d.hwid) return true;
    }
    return false;
  });
  set_trusted_devices(std::move(devices));
}

void invalidate_trusted_devices_cache() {
  TRUSTED_DEVICES_CACHE().write([](TrustedDevicesCache& cache) {
    cache.devices.clear();
    cache.loaded = false;
    // Raised although no new list is put in, so that a reader still decoding the previous text
    // finds a different number and does not cache its result.
    ++cache.generation;
  });
}

}  // namespace wyt_common::config

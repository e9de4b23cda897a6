/*
 * Keeps the list of trusted devices as encrypted JSON in one string of Config2, with a decoded
 * copy in a process-wide cache. A read is answered from the cache when it is loaded; otherwise the
 * string is copied out, decrypted, parsed, pruned of expired entries and cached. A write prunes,
 * serializes, checks the size, encrypts and stores, and replaces the cache only after the store
 * succeeded. Writers take the config lock first and the cache lock inside it, so no code may ask
 * for the config lock while holding the cache lock. A generation counter keeps a slow reader from
 * caching a list that was replaced meanwhile.
 */
#include "libs/wyt_common/src/trusted_devices.h"

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "libs/wyt_common/src/base/no_destructor.h"
#include "libs/wyt_common/src/config2.h"
#include "libs/wyt_common/src/config_file.h"
#include "libs/wyt_common/src/config_main.h"
#include "libs/wyt_common/src/lazy.h"
#include "libs/wyt_common/src/log.h"
#include "libs/wyt_common/src/password_security.h"

namespace wyt_common::config {

namespace {

std::atomic<MillisClock> g_clock{nullptr};

// Falls back to the system time while no replacement clock is set.
int64_t now_for_expiry() {
  MillisClock clock = g_clock.load(std::memory_order_acquire);
  return clock ? clock() : current_time_millis();
}

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    // Where plain char is signed, a byte such as 0xC3 would be negative, pass the test for < 0x20
    // and index kHex out of range.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// Reads a list straight from the parser's events, which the JSON library has
// already checked for well-formedness; no document tree is built, so neither
// nesting depth nor size of skipped members costs stack.
class ListReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  // After a failure this may still hold the elements completed before it, so it counts only when
  // the parse succeeded.
  TrustedDevices devices;
  std::string error;

  bool null() override { return scalar(Kind::Other); }
  bool boolean(bool) override { return scalar(Kind::Other); }
  bool number_integer(number_integer_t v) override {
    int_value_ = v;
    return scalar(Kind::Int);
  }
  bool number_unsigned(number_unsigned_t v) override {
    // A value above the int64_t range, such as 9223372036854775808, cannot be kept in int_value_.
    // As Kind::Other it is refused for a known field but still accepted under an unknown key.
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return scalar(Kind::Other);
    int_value_ = static_cast<int64_t>(v);
    return scalar(Kind::Int);
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::Other); }
  bool string(string_t& v) override {
    // The string belongs to the parser and is valid only during this callback; scalar() uses it
    // before returning.
    string_value_ = &v;
    return scalar(Kind::String);
  }
  bool binary(binary_t&) override { return scalar(Kind::Other); }

  bool start_object(std::size_t) override {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    if (where_ == Where::Top) {
      begin_element(Where::Object);
      return true;
    }
    // The value of an unknown key is skipped by counting brackets: the depth starts at 1 here,
    // grows with each nested object or array, and returns to 0 at the matching end, which also
    // clears field_.
    if (where_ == Where::Object && field_ == kUnknown) {
      skip_depth_ = 1;
      return true;
    }
    return fail("invalid type: map");
  }
  bool key(string_t& k) override {
    if (skip_depth_ > 0) return true;
    // The position in this table is the field number used by scalar(), the bit number in seen_ and
    // the position in the array form of an element, so the three must change together.
    static constexpr std::string_view kNames[kFields] = {"hwid", "time", "id", "name", "platform"};
    field_ = kUnknown;
    for (int i = 0; i < kFields; ++i) {
      if (k == kNames[i]) field_ = i;
    }
    // Only known fields are checked for repetition; an unknown key may occur repeatedly.
    if (field_ != kUnknown && (seen_ & (1u << field_))) {
      return fail("duplicate field `" + k + "`");
    }
    return true;
  }
  bool end_object() override {
    if (skip_depth_ > 0) {
      if (--skip_depth_ == 0) field_ = kNone;
      return true;
    }
    // Only an element object can end here: every other object is skipped.
    if (seen_ != kAllFields) return fail("missing field");
    devices.push_back(std::move(current_));
    where_ = Where::Top;
    return true;
  }
  // An array can be the list itself, an element written by position, or the bytes of a hwid. In
  // [[[1,2],5,"a","b","c"]] the three opening brackets lead from Start to Top, to Array and to
  // Hwid.
  bool start_array(std::size_t) override {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    switch (where_) {
      case Where::Start:
        where_ = Where::Top;
        return true;
      case Where::Top:
        begin_element(Where::Array);
        return true;
      case Where::Object:
      case Where::Array: {
        int field = next_field();
        if (field == kUnknown) {
          skip_depth_ = 1;
          return true;
        }
        if (field != 0) return fail("invalid type: sequence");
        field_ = 0;
        // A hwid can sit in either form of element, and the closing bracket must return to the
        // right one.
        where_before_hwid_ = where_;
        where_ = Where::Hwid;
        return true;
      }
      default:
        return fail("invalid type: sequence");
    }
  }
  bool end_array() override {
    if (skip_depth_ > 0) {
      if (--skip_depth_ == 0) field_ = kNone;
      return true;
    }
    switch (where_) {
      case Where::Top:
        where_ = Where::Done;
        return true;
      case Where::Hwid:
        where_ = where_before_hwid_;
        // The bit is set on closing rather than per byte, so an empty array also counts as a given
        // hwid.
        seen_ |= 1u;
        field_ = kNone;
        return true;
      case Where::Array:
        if (seen_ != kAllFields) return fail("invalid length, expected struct TrustedDevice with 5 elements");
        devices.push_back(std::move(current_));
        where_ = Where::Top;
        return true;
      default:
        return fail("unexpected end of array");
    }
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return fail(e.what());
  }

 private:
  enum class Where { Start, Top, Object, Array, Hwid, Done };
  enum class Kind { Int, String, Other };
  static constexpr int kFields = 5;
  // With five fields this is (1 << 5) - 1 = 31, one bit for each field; an element is complete
  // only when seen_ equals it.
  static constexpr unsigned kAllFields = (1u << kFields) - 1;
  static constexpr int kNone = -1;
  static constexpr int kUnknown = kFields;
  static constexpr int kTooMany = -2;

  // Keeps the first message. The false result, handed back by the callbacks, makes the parser
  // stop.
  bool fail(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
  }

  // Resets all state of the previous element; current_ was moved from when that element was added.
  void begin_element(Where where) {
    where_ = where;
    current_ = TrustedDevice{};
    seen_ = 0;
    index_ = 0;
    field_ = kNone;
  }

  // The field the next value of the element fills: the key just read, or the
  // next position of an array element (kTooMany past the fifth).
  int next_field() {
    if (where_ == Where::Array) {
      if (index_ >= kFields) return kTooMany;
      return static_cast<int>(index_++);
    }
    return field_;
  }

  // Common end of the callbacks for simple values. The order matters: skipped content is ignored
  // first, then bytes of a hwid are taken, and only then is the value assigned to a field.
  bool scalar(Kind kind) {
    if (skip_depth_ > 0) return true;
    if (where_ == Where::Hwid) {
      // The kind is tested first because int_value_ keeps the last integer read and means nothing
      // for other kinds. 255 is accepted; 256 and -1 are not.
      if (kind != Kind::Int || int_value_ < 0 || int_value_ > 255) return fail("invalid byte");
      current_.hwid.push_back(static_cast<uint8_t>(int_value_));
      return true;
    }
    if (where_ != Where::Object && where_ != Where::Array) return fail("invalid type");
    const int field = next_field();
    if (field == kTooMany) return fail("invalid length, expected struct TrustedDevice with 5 elements");
    if (field == kNone) return fail("value without key");
    field_ = kNone;
    if (field == kUnknown) return true;
    switch (field) {
      case 0:
        if (kind != Kind::String) return fail("invalid type for hwid");
        // A hwid may also come as a JSON string, though the writer here emits an array of numbers.
        current_.hwid = to_bytes(*string_value_);
        break;
      case 1:
        if (kind != Kind::Int) return fail("invalid type for time");
        current_.time = int_value_;
        break;
      default: {
        if (kind != Kind::String) return fail("invalid type: expected a string");
        std::string& target = field == 2 ? current_.id : field == 3 ? current_.name : current_.platform;
        target = std::move(*string_value_);
      }
    }
    seen_ |= 1u << field;
    return true;
  }

  Where where_ = Where::Start;
  Where where_before_hwid_ = Where::Object;
  int skip_depth_ = 0;
  int field_ = kNone;
  size_t index_ = 0;
  unsigned seen_ = 0;
  TrustedDevice current_;
  int64_t int_value_ = 0;
  string_t* string_value_ = nullptr;
};

}  // namespace

int64_t current_time_millis() {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<milliseconds>(system_clock::now().time_since_epoch());
  return since_epoch.count() < 0 ? 0 : since_epoch.count();
}

// A null clock restores the system time.
void set_trusted_devices_clock(MillisClock clock) { g_clock.store(clock, std::memory_order_release); }

// A device exactly as old as the lifetime is kept. If now_ms is the lifetime plus 1000, the
// threshold is 1000: a time of 999 has expired, one of 1000 has not. When the subtraction
// overflows, nothing counts as expired.
bool trusted_device_expired(const TrustedDevice& device, int64_t now_ms) {
  // time + lifetime < now, rearranged so that no in-range time can overflow.
  int64_t threshold;
  if (__builtin_sub_overflow(now_ms, kTrustedDeviceLifetimeMs, &threshold)) return false;
  return device.time < threshold;
}

size_t prune_expired_trusted_devices(TrustedDevices& devices, int64_t now_ms) {
  return std::erase_if(devices, [&](const TrustedDevice& d) { return trusted_device_expired(d, now_ms); });
}

// Writes the members under the names ListReader knows; a hwid of the bytes 1 and 255 becomes
// [1,255].
std::string trusted_devices_to_json(const TrustedDevices& devices) {
  std::string out = "[";
  for (size_t i = 0; i < devices.size(); ++i) {
    const TrustedDevice& d = devices[i];
    if (i > 0) out += ',';
    out += "{\"hwid\":[";
    for (size_t b = 0; b < d.hwid.size(); ++b) {
      if (b > 0) out += ',';
      out += std::to_string(d.hwid[b]);
    }
    out += "],\"time\":";
    out += std::to_string(d.time);
    out += ",\"id\":";
    append_json_string(out, d.id);
    out += ",\"name\":";
    append_json_string(out, d.name);
    out += ",\"platform\":";
    append_json_string(out, d.platform);
    out += '}';
  }
  out += ']';
  return out;
}

Result<TrustedDevices> trusted_devices_from_json(std::string_view text) {
  ListReader reader;
  const bool ok = nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json,
                                            /*strict=*/true);
  if (!ok) return Err(reader.error.empty() ? std::string("invalid trusted devices") : reader.error);
  return std::move(reader.devices);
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

// Nothing is reported to the caller: a list that is too large, cannot be encrypted or cannot be
// stored leaves both the configuration and the cache as they were.
void set_trusted_devices(TrustedDevices devices) {
  // The key-pair fallback must be in place before the list is sealed.
  ensure_key_pair_access();
  prune_expired_trusted_devices(devices, now_for_expiry());
  const std::string json = trusted_devices_to_json(devices);
  if (json.size() > kMaxTrustedDevicesJsonLen) {
    LOG_ERROR(kTarget, "Trusted devices too large: {}", json.size());
    return;
  }
  std::optional<std::string> encrypted = password_security::encrypt_str_checked(json);
  if (!encrypted) {
    LOG_ERROR(kTarget, "Failed to store 2 config: {}", kSealFailed);
    return;
  }
  // The config lock is held until the cache is replaced too, so two concurrent writers cannot
  // leave the cache with one list and the configuration with the other.
  CONFIG2().write([&](Config2& config) {
    std::string previous = std::move(config.trusted_devices);
    config.trusted_devices = std::move(*encrypted);
    if (!store_config2(config)) {
      // Puts the old sealed string back, so that memory does not hold a list the store call
      // refused.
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
    generation = cache.unlocked().generation;
  }
  // Copies the string, so that the config lock is not held during decryption or in the nested
  // set_trusted_devices call, which takes it for writing.
  const std::string stored = CONFIG2().read([](const Config2& c) { return c.trusted_devices; });
  const auto opened = password_security::decrypt_str_or_original(stored);
  // This empty result is not cached, so the next call tries to decrypt again.
  if (!opened.decrypted) return {};
  auto parsed = trusted_devices_from_json(opened.text);
  // A list that does not parse counts as empty and, unlike a failed decryption, is cached as such.
  TrustedDevices devices = parsed ? std::move(*parsed) : TrustedDevices{};
  // A successful store raises the generation, say from 4 to 5, so the comparison with 4 below
  // fails and the list just cached is returned. If the store fails, the generation stays 4 and the
  // pruned list is cached here.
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

// Compares whole hwids byte by byte; one that matches no device has no effect. The list is stored
// again even if nothing was removed.
void remove_trusted_devices(const std::vector<Bytes>& hwids) {
  TrustedDevices devices = get_trusted_devices();
  std::erase_if(devices, [&](const TrustedDevice& d) {
    for (const Bytes& h : hwids) {
      if (h == d.hwid) return true;
    }
    return false;
  });
  set_trusted_devices(std::move(devices));
}

// The generation is raised as well, so that a reader still decoding the old string does not mark
// the cache as loaded again.
void invalidate_trusted_devices_cache() {
  TRUSTED_DEVICES_CACHE().write([](TrustedDevicesCache& cache) {
    cache.devices.clear();
    cache.loaded = false;
    ++cache.generation;
  });
}

}  // namespace wyt_common::config

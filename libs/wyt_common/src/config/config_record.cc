#include "libs/wyt_common/src/config/config_record.h"

#include <sodium.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libs/macplat/src/link_address.h"
#include "libs/macplat/src/user.h"
#include "libs/wyt_common/src/base/errno_text.h"
#include "libs/wyt_common/src/base/no_destructor.h"
#include "libs/wyt_common/src/base/os.h"
#include "libs/wyt_common/src/base/sodium_init.h"
#include "libs/wyt_common/src/base/utf8.h"
#include "libs/wyt_common/src/config/config.h"
#include "libs/wyt_common/src/config/config_file.h"
#include "libs/wyt_common/src/config/config_toml.h"
#include "libs/wyt_common/src/config/password_security.h"
#include "libs/wyt_common/src/log/limited.h"
#include "libs/wyt_common/src/log/log.h"

namespace wyt_common::config {
namespace {

constexpr const char* kTarget = "wyt_common::config";
namespace ps = ::wyt_common::password_security;

// Bumped under CONFIG's write lock whenever CONFIG's key pair changes, so the
// key-pair worker can tell whether a newer pair arrived after it was started.
std::atomic<uint64_t> g_key_pair_changes{0};

DeviceIdSource default_device_id_source() {
  DeviceIdSource s;
  s.host_name = []() -> Result<std::string> {
    errno = 0;
    std::optional<std::string> h = macplat::host_name();
    if (!h) return Err(errno ? errno_message(errno) : "gethostname failed");
    if (!is_valid_utf8(*h)) return Err("Hostname not valid UTF-8");
    return *h;
  };
  s.hardware_addresses = []() -> std::optional<std::vector<Bytes>> {
    return macplat::link_level_addresses();
  };
  return s;
}

RwLocked<DeviceIdSource>& device_id_source() {
  static NoDestructor<RwLocked<DeviceIdSource>> v(default_device_id_source());
  return *v;
}

Result<void> key_pair_readable_for(const std::string& sealed);

Result<Config> load_config_for_record();

Result<Config> create_config() {
  ensure_key_pair_access();
  Result<Config> loaded = load_config_for_record();
  // A file that could not be read just now may hold the device's identity: no
  // record is made from defaults, and the next use reads it again.
  if (!loaded) return loaded.error();
  Config c = std::move(*loaded);
  if (auto v = ps::validate_permanent_password_storage(c); !v)
    LOG_ERROR(kTarget, "Failed to validate or decrypt permanent password storage: {}",
              v.error().message);
  ps::Decrypted id = ps::decrypt_str_or_original(c.enc_id);
  if (!id.decrypted && !c.enc_id.empty()) {
    // The pair it may be sealed under could not be read for a passing cause:
    // an ID that does not open now is no reason to make a new one, nor to
    // serve none; the next use reads again.
    if (Result<void> r = key_pair_readable_for(c.enc_id); !r) return r.error();
    id = ps::decrypt_str_or_original(c.enc_id);
  }
  if (id.decrypted) {
    c.id = std::move(id.text);
  } else if (c.enc_id.empty() && !c.id.empty() && !ps::decrypt_str_or_original(c.id).decrypted) {
    // A plain ID from an older file: written back encrypted, without `id`.
    store_config(c);
  } else if (!c.enc_id.empty() && !ps::machine_uid_readable()) {
    // Without the identifier the ID cannot be opened, but it is not lost: it
    // opens again once the identifier is back, so nothing replaces it.
  } else {
    LOG_WARN(kTarget, "ID is invalid, generating new one");
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (std::optional<std::string> fresh = generate_id()) {
        c.id = std::move(*fresh);
        store_config(c);
        break;
      }
      LOG_ERROR(kTarget, "Failed to generate new id");
    }
  }
  return c;
}

void replace_key_pair_locked(Config& c, KeyPair pair) {
  if (c.key_pair != pair) g_key_pair_changes.fetch_add(1, std::memory_order_acq_rel);
  c.key_pair = std::move(pair);
}

// The cached pair, else the stored one (cached then); nothing when the file
// holds none. An error when the file could not be read for a passing cause:
// it may well hold a pair, so none is made in its place. The caller holds the
// cache's lock.
Result<std::optional<KeyPair>> stored_key_pair_locked(KeyPairCache& cache) {
  if (!cache.pair) {
    Result<Config> file = try_load_config();
    if (!file) return file.error();
    if (!file->key_pair.first.empty()) cache.pair = std::move(file->key_pair);
  }
  return cache.pair;
}

// Public key of the cached or stored pair, never generating one.
Bytes existing_public_key() {
  KeyPairCache& cache = KEY_PAIR();
  std::lock_guard lock(cache.mu);
  Result<std::optional<KeyPair>> pair = stored_key_pair_locked(cache);
  return pair && *pair ? (*pair)->second : Bytes();
}

// Whether the ID is sealed and does not open because the key pair it may be
// sealed under could not be read just now; then the key pair is read again.
Result<void> key_pair_readable_for(const std::string& sealed) {
  if (ps::machine_uid_readable() || !ps::sealed_but_unopenable(sealed)) return Ok();
  KeyPairCache& cache = KEY_PAIR();
  std::lock_guard lock(cache.mu);
  Result<std::optional<KeyPair>> pair = stored_key_pair_locked(cache);
  if (!pair) return pair.error();
  return Ok();
}

}  // namespace

void ensure_key_pair_access() {
  // Racing first callers install the same functions.
  if (ps::key_pair_access_installed()) return;
  ps::set_key_pair_access({
      .get_key_pair_public_key = [] { return get_key_pair().second; },
      .existing_public_key = existing_public_key,
  });
}

void set_device_id_source(DeviceIdSource source) {
  DeviceIdSource d = default_device_id_source();
  if (!source.host_name) source.host_name = d.host_name;
  if (!source.hardware_addresses) source.hardware_addresses = d.hardware_addresses;
  device_id_source().write([&](DeviceIdSource& s) { s = std::move(source); });
}

namespace {

Result<Config> traced(Result<Config> c) {
  if (c && log::enabled(log::Level::Trace, kTarget))
    LOG_TRACE(kTarget, "{}", config_debug_text(*c));
  return c;
}

Result<Config> load_config_for_record() {
  return traced(try_load_record_file<Config>("", config_from_toml));
}

// After CONFIG was made again from a file that took the place of the one it
// had been read from: the cached key pair may belong to the former file.
void forget_key_pair() {
  g_key_pair_changes.fetch_add(1, std::memory_order_acq_rel);
  KeyPairCache& cache = KEY_PAIR();
  std::lock_guard lock(cache.mu);
  cache.pair.reset();
}

}  // namespace

Result<Config> try_load_config() {
  return traced(try_load_config_file<Config>("", config_from_toml));
}

Config load_config() {
  Result<Config> c = try_load_config();
  if (!c) return Config{};
  return std::move(*c);
}

bool store_config(Config& config) {
  ensure_key_pair_access();
  // What is written in the place of the record's own fields; the record itself
  // is written as it stands.
  Config sealed;
  sealed.password = config.password;
  sealed.salt = config.salt;
  const bool uid_readable = ps::machine_uid_readable();
  // Without the identifier a sealed password cannot be opened; it is written
  // back as it is rather than cleared or sealed a second time.
  const bool keep_password = !uid_readable && ps::sealed_but_unopenable(sealed.password);
  if (keep_password) {
  } else if (auto v = ps::validate_permanent_password_storage(sealed); !v) {
    LOG_ERROR_LIMITED(kTarget,
                      "Clearing invalid permanent password storage before storing config: {}",
                      v.error().message);
    sealed.password.clear();
    sealed.salt.clear();
  } else if (!sealed.password.empty() && !ps::decode_permanent_password_hash(sealed.password)) {
    // A plain password kept from an older file: keep the file's ciphertext of it.
    Config file = load_config();
    std::optional<std::string> text =
        ps::encrypt_if_changed_checked(sealed.password, file.password);
    if (!text) {
      LOG_ERROR_LIMITED(kTarget, "Failed to store {} config: {}", "", kSealFailed);
      return false;
    }
    sealed.password = std::move(*text);
  }
  // An ID that does not open is the only copy of the device's identity: an
  // empty `id` never overwrites it.
  sealed.enc_id = config.enc_id;
  if (!(config.id.empty() && ps::sealed_but_unopenable(config.enc_id))) {
    std::optional<std::string> text = ps::encrypt_if_changed_checked(config.id, config.enc_id);
    if (!text) {
      LOG_ERROR_LIMITED(kTarget, "Failed to store {} config: {}", "", kSealFailed);
      return false;
    }
    sealed.enc_id = std::move(*text);
  }
  // Secrets sealed without the identifier are sealed under the key pair's
  // public key, and open only while the pair is on disk: the pair goes into
  // the same file, at the same time.
  if (!uid_readable && config.key_pair.first.empty()) {
    KeyPair pair = get_key_pair();
    if (!pair.first.empty()) sealed.key_pair = std::move(pair);
  }
  const KeyPair& pair = sealed.key_pair.first.empty() ? config.key_pair : sealed.key_pair;
  if (!detail::store_document(
          "", config_to_toml_with(config, sealed.enc_id, sealed.password, sealed.salt, pair)))
    return false;
  // Memory holds what the file holds, so the next comparison with a record
  // fetched from here finds no difference in the ciphertext.
  config.enc_id = std::move(sealed.enc_id);
  if (config.key_pair.first.empty() && !sealed.key_pair.first.empty())
    replace_key_pair_locked(config, std::move(sealed.key_pair));
  return true;
}

Result<RwLocked<Config>*> try_CONFIG() {
  static NoDestructor<FileRecord<Config>> record;
  return record->get("", create_config, forget_key_pair);
}

RwLocked<Config>& CONFIG() { return wait_for_record(try_CONFIG); }

Config get_config() { return CONFIG().copy(); }

Result<Config> try_get_config() {
  Result<RwLocked<Config>*> c = try_CONFIG();
  if (!c) return c.error();
  return (*c)->copy();
}

SetOutcome set_config(Config config) { return set_config_and(std::move(config), nullptr); }

namespace {

// Puts `previous` back in the file and, once it is there, in memory, after the
// rest of a replacement was not stored.
void put_back_config(Config& current, Config& previous) {
  if (store_config(previous)) {
    current = std::move(previous);
  } else {
    LOG_WARN_LIMITED(kTarget, "Failed to restore the former config after a failed replacement");
  }
}

}  // namespace

SetOutcome set_config_and(Config config, const std::function<bool()>& next) {
  KeyPair pair;
  bool pair_changed = false;
  SetOutcome outcome = CONFIG().write([&](Config& c) {
    // An empty ID is never valid: a replacement without one keeps the
    // device's identity rather than erasing it.
    if (config.id.empty()) {
      config.id = c.id;
      config.enc_id = c.enc_id;
    }
    if (c == config) {
      if (next && !next()) return SetOutcome::kNotStored;
      return SetOutcome::kEqual;
    }
    pair_changed = c.key_pair != config.key_pair;
    Config previous = std::move(c);
    c = std::move(config);
    if (!stored_or_put_back(c, previous, store_config)) return SetOutcome::kNotStored;
    if (next) {
      // One change is taken whole or not at all: when the rest of it is not
      // stored, the file gets the former record back, and memory follows the
      // file.
      bool rest_stored = false;
      try {
        rest_stored = next();
      } catch (...) {
        put_back_config(c, previous);
        throw;
      }
      if (!rest_stored) {
        put_back_config(c, previous);
        return SetOutcome::kNotStored;
      }
    }
    if (pair_changed) g_key_pair_changes.fetch_add(1, std::memory_order_acq_rel);
    pair = c.key_pair;
    return SetOutcome::kStored;
  });
  // A replacement that leaves the record's pair as it was leaves the cache
  // alone too: a cached pair that differs is then one just generated, whose
  // worker is about to store it, and dropping it would have the next reader
  // generate another that its own worker may never store.
  if (outcome != SetOutcome::kStored || !pair_changed) return outcome;
  KeyPairCache& cache = KEY_PAIR();
  std::lock_guard lock(cache.mu);
  if (cache.pair && *cache.pair != pair) {
    cache.pair.reset();
    LOG_INFO_LIMITED(kTarget, "key pair cache invalidated");
  }
  return outcome;
}

bool get_key_confirmed() {
  return CONFIG().read([](const Config& c) { return c.key_confirmed; });
}

void set_key_confirmed(bool value) {
  CONFIG().write([&](Config& c) {
    if (c.key_confirmed == value) return;
    Config previous = c;
    c.key_confirmed = value;
    if (!value) c.keys_confirmed.clear();
    if (!store_config(c)) c = std::move(previous);
  });
}

std::optional<std::string> generate_id() {
  std::string allow = BUILTIN_SETTINGS().read([](const OptionMap& m) {
    auto it = m.find("allow-hostname-as-id");
    return it == m.end() ? std::string() : it->second;
  });
  if (allow == "Y") {
    auto host_name = device_id_source().read([](const DeviceIdSource& s) { return s.host_name; });
    Result<std::string> h = host_name();
    if (h) {
      std::string id = std::move(*h);
      for (char& ch : id)
        if (ch == ' ') ch = '-';
      return id;
    }
    LOG_WARN(kTarget, "Failed to get hostname, \"{}\", fallback to auto id", h.error().message);
  }
  return get_auto_id();
}

std::optional<std::string> get_auto_id() {
  auto addresses =
      device_id_source().read([](const DeviceIdSource& s) { return s.hardware_addresses; })();
  if (!addresses) return std::nullopt;
  for (const Bytes& a : *addresses) {
    // Shorter addresses have no last four bytes in the place the number uses.
    if (a.size() < 6) continue;
    bool all_zero = true;
    for (uint8_t b : a) all_zero = all_zero && b == 0;
    if (all_zero) continue;
    uint32_t n = (static_cast<uint32_t>(a[2] & 0x1F) << 24) | (static_cast<uint32_t>(a[3]) << 16) |
                 (static_cast<uint32_t>(a[4]) << 8) | static_cast<uint32_t>(a[5]);
    LOG_INFO(kTarget, "Generated id {}", n);
    return std::to_string(n);
  }
  return std::nullopt;
}

std::string get_id() {
  std::string id;
  bool sealed_elsewhere = false;
  CONFIG().read([&](const Config& c) {
    id = c.id;
    sealed_elsewhere = id.empty() && !c.enc_id.empty();
  });
  if (!id.empty()) return id;
  // The stored ID opens again once the identifier is back; a new one would
  // replace it for good.
  if (sealed_elsewhere && !ps::machine_uid_readable()) return std::string();
  std::optional<std::string> fresh = generate_id();
  if (!fresh) return std::string();
  set_id(*fresh);
  return *fresh;
}

void set_id(const std::string& id) {
  CONFIG().write([&](Config& c) {
    if (c.id == id) return;
    Config previous = c;
    c.id = id;
    if (!store_config(c)) c = std::move(previous);
  });
}

KeyPairCache& KEY_PAIR() {
  static NoDestructor<KeyPairCache> v;
  return *v;
}

KeyPair get_key_pair() {
  Result<KeyPair> pair = try_get_key_pair();
  return pair ? std::move(*pair) : KeyPair();
}

Result<KeyPair> try_get_key_pair() {
  ensure_key_pair_access();
  KeyPairCache& cache = KEY_PAIR();
  std::lock_guard lock(cache.mu);
  if (cache.pair) return *cache.pair;
  // A pair made because the file could not be read would never be stored
  // (CONFIG has one) and would seal secrets nobody can open after a restart.
  Result<Config> file = try_load_config();
  if (!file) return file.error();
  if (!file->key_pair.first.empty()) {
    cache.pair = std::move(file->key_pair);
    return *cache.pair;
  }
  LOG_INFO(kTarget, "Generated new keypair for id: {}", file->id);
  ensure_sodium();
  unsigned char pk[crypto_sign_ed25519_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_ed25519_SECRETKEYBYTES];
  crypto_sign_ed25519_keypair(pk, sk);
  KeyPair pair{Bytes(sk, sk + sizeof sk), Bytes(pk, pk + sizeof pk)};
  sodium_memzero(sk, sizeof sk);
  uint64_t generation = key_pair_change_count();
  os::spawn_detached(
      [pair, generation]() mutable { store_generated_key_pair(std::move(pair), generation); });
  cache.pair = pair;
  return pair;
}

uint64_t key_pair_change_count() { return g_key_pair_changes.load(std::memory_order_acquire); }

void store_generated_key_pair(KeyPair pair, uint64_t generation) {
  CONFIG().write([&](Config& c) {
    // Any change since the generation came through set_config, which also
    // dropped this pair from the cache: storing it now would put back a pair
    // nobody uses any more, over the newer one.
    if (key_pair_change_count() != generation) return;
    // A pair that reached CONFIG by any other way (a replacement, or a store
    // that had to seal under this pair) is the one in use.
    if (!c.key_pair.first.empty()) return;
    Config previous = c;
    replace_key_pair_locked(c, std::move(pair));
    if (!store_config(c)) c = std::move(previous);
  });
}

}  // namespace wyt_common::config

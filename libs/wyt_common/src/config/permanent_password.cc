/*
 * Keeps the device's permanent password as a salted, sealed digest in Config and lets a preset one
 * stand in while none is stored. Setting a password checks the preset first, then hashes, seals
 * and stores the new one and clears the trusted devices, all inside one CONFIG write. The digest
 * depends on the salt kept beside it, so set_salt refuses to replace a salt that a hashed password
 * relies on. A failed store puts the former values back in memory.
 */
#include "libs/wyt_common/src/config/permanent_password.h"

#include <sodium.h>

#include <cstdint>
#include <utility>

#include "libs/wyt_common/src/base/base64.h"
#include "libs/wyt_common/src/base/sodium_init.h"
#include "libs/wyt_common/src/config/config.h"
#include "libs/wyt_common/src/config/config2.h"
#include "libs/wyt_common/src/config/config_record.h"
#include "libs/wyt_common/src/config/password_security.h"
#include "libs/wyt_common/src/config/trusted_devices.h"
#include "libs/wyt_common/src/log/log.h"

namespace wyt_common::config {

namespace ps = password_security;

namespace {

constexpr const char* kTarget = "wyt_common::config";

// The 32 bytes of a preset digest ("00" + Base64 of exactly 32 bytes).
std::optional<Bytes> preset_digest(std::string_view preset) {
  if (preset.size() < 2 || !preset.starts_with("00")) return std::nullopt;
  auto bytes = base64_decode(preset.substr(2));
  // matches_preset_password compares a whole digest against these bytes, so a shorter result must
  // not get through: it would be read past its end.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  return std::move(*bytes);
}

// Whether a stored password counts as hashed, so that its salt must stay: a
// hash storage, any "01" text, or an "00" text this machine cannot open.
bool counts_as_hashed(const std::string& stored) {
  if (stored.empty()) return false;
  if (ps::decode_permanent_password_hash(stored)) return true;
  if (stored.size() >= 2 && stored.starts_with("01")) return true;
  const auto opened = ps::decrypt_str_or_original(stored);
  // Only a text that was neither opened nor flagged for storing locks the salt; with either flag
  // set the salt may still be replaced.
  return !opened.decrypted && !opened.store_needed;
}

}  // namespace

std::string random_string(size_t n, std::string_view table) {
  ensure_sodium();
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    uint64_t r = 0;
    randombytes_buf(&r, sizeof r);
    // 2^64 is a multiple of 32, so each character of kPasswordAlphabet is equally likely: r = 70
    // gives index 6, the character 8. An empty table would divide by zero here.
    out += table[static_cast<size_t>(r % table.size())];
  }
  return out;
}

std::pair<std::string, std::string> get_preset_password() {
  return PRESET_SETTINGS().read([](const OptionMap& m) {
    auto p = m.find("password");
    auto s = m.find("salt");
    return std::pair<std::string, std::string>(p == m.end() ? "" : p->second,
                                               s == m.end() ? "" : s->second);
  });
}

bool matches_preset_password(std::string_view password, std::string_view preset,
                             std::string_view preset_salt) {
  if (password.empty() || preset.empty()) return false;
  if (preset_salt.empty()) {
    // Without a salt the preset is compared as plain text, even if it begins with "00".
    // sodium_memcmp takes one length for both buffers, so differing lengths are settled before it.
    return password.size() == preset.size() &&
           sodium_memcmp(password.data(), preset.data(), password.size()) == 0;
  }
  auto digest = preset_digest(preset);
  if (!digest) return false;
  const ps::Digest computed = ps::hash_password_with_salt(password, preset_salt);
  return sodium_memcmp(computed.data(), digest->data(), computed.size()) == 0;
}

bool preset_password_usable() {
  auto [preset, salt] = get_preset_password();
  if (preset.empty()) return false;
  if (salt.empty()) return true;
  return preset_digest(preset).has_value();
}

bool permanent_password_change_disabled() {
  return BUILTIN_SETTINGS().read([](const OptionMap& m) {
    auto it = m.find("disable-change-permanent-password");
    return it != m.end() && it->second == "Y";
  });
}

bool set_permanent_password(std::string_view password) {
  if (permanent_password_change_disabled()) return false;
  {
    auto [preset, preset_salt] = get_preset_password();
    // Both conditions are needed: once another password is stored, choosing the preset text must
    // replace it and so goes on to the write below. An empty password never matches, so a removal
    // also goes on.
    if (matches_preset_password(password, preset, preset_salt) &&
        CONFIG().read([](const Config& c) { return c.password.empty(); })) {
      return true;  // the preset password stays in force
    }
  }
  return CONFIG().write([&](Config& config) {
    const std::string former_password = config.password;
    const std::string former_salt = config.salt;
    std::string storage;
    if (!password.empty()) {
      // A salt already in place is reused. A new one is drawn here directly, because get_salt
      // would enter CONFIG again from inside its own write.
      if (config.salt.empty()) config.salt = random_string(kSaltLength, kPasswordAlphabet);
      ps::Digest digest = ps::hash_password_with_salt(password, config.salt);
      std::string inner = "00" + base64_encode(ByteView(digest.data(), digest.size()));
      sodium_memzero(digest.data(), digest.size());
      std::optional<Bytes> box;
      if (inner.size() <= 128) box = ps::symmetric_crypt(as_bytes(inner), /*encrypt=*/true);
      if (!box) {
        LOG_ERROR(kTarget, "Failed to compute permanent password storage; refusing update");
        // The salt may have been filled in just above; without this reset, memory would hold a
        // salt that was never stored.
        config.salt = former_salt;
        return false;
      }
      storage = "01" + base64_encode(*box);
    }
    // Removing a password while none is stored ends here with both sides empty: nothing is written
    // and the trusted devices stay.
    if (storage == config.password) return true;
    config.password = std::move(storage);
    if (!store_config(config)) {
      // Not stored: the password in force is still the one in the file, and
      // the devices trusted under it stay trusted.
      config.password = former_password;
      config.salt = former_salt;
      return false;
    }
    set_trusted_devices({});
    return true;
  });
}

std::pair<std::string, std::string> get_permanent_password_storage() {
  return CONFIG().read(
      [](const Config& c) { return std::pair<std::string, std::string>(c.password, c.salt); });
}

bool has_permanent_password() {
  auto [storage, salt] = get_permanent_password_storage();
  // A stored password that is not usable gives false; the preset is not tried in its place.
  if (!storage.empty()) return ps::permanent_password_storage_usable(storage, salt);
  return preset_password_usable();
}

bool uses_preset_password() {
  return CONFIG().read([](const Config& c) { return c.password.empty(); }) &&
         preset_password_usable();
}

std::string get_salt() {
  std::string salt = CONFIG().read([](const Config& c) { return c.salt; });
  if (!salt.empty()) return salt;
  // If the store fails, set_salt puts the empty salt back, and the read below then returns an
  // empty string.
  set_salt(random_string(kSaltLength, kPasswordAlphabet));
  // Another thread may have set a salt first; the stored one is the one in use.
  return CONFIG().read([](const Config& c) { return c.salt; });
}

void set_salt(std::string salt) {
  CONFIG().write([&](Config& config) {
    if (config.salt == salt) return;
    if (counts_as_hashed(config.password)) {
      // The stored digest was computed with the present salt, so another one would stop the right
      // password from matching. With an empty salt there is nothing to protect, and the change
      // goes through after a warning.
      if (!config.salt.empty()) {
        LOG_ERROR(kTarget, "Refusing to set salt because permanent password is hashed");
        return;
      }
      LOG_WARN(kTarget, "Salt is empty but permanent password is hashed and salt is empty");
    }
    std::string former = std::exchange(config.salt, std::move(salt));
    if (!store_config(config)) config.salt = std::move(former);
  });
}

}  // namespace wyt_common::config

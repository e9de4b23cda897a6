#include "libs/wyt_common/src/config/config2.h"

#include <mutex>
#include <optional>

#include "libs/wyt_common/src/base/no_destructor.h"
#include "libs/wyt_common/src/config/config_file.h"
#include "libs/wyt_common/src/config/config_record.h"
#include "libs/wyt_common/src/config/config_toml.h"
#include "libs/wyt_common/src/config/password_security.h"
#include "libs/wyt_common/src/config/trusted_devices.h"
#include "libs/wyt_common/src/log/limited.h"
#include "libs/wyt_common/src/log/log.h"

namespace wyt_common::config {
namespace {

namespace ps = ::wyt_common::password_security;
constexpr const char* kTarget = "wyt_common::config";
constexpr std::string_view kOptionsKey = "options";

// The sealed texts of the two secrets as the file holds them, kept beside
// CONFIG2 from its creation on, so that a store keeps the ciphertext of an
// unchanged secret without reading the whole file again. Unknown (nothing)
// until the file was read or written.
struct StoredSecrets {
  std::string unlock_pin;
  std::string socks_password;
};
struct StoredSecretsCell {
  std::mutex mu;
  std::optional<StoredSecrets> secrets;
};
StoredSecretsCell& stored_secrets() {
  static NoDestructor<StoredSecretsCell> v;
  return *v;
}

void remember_stored_secrets(std::string unlock_pin, std::string socks_password) {
  auto& cell = stored_secrets();
  std::lock_guard lock(cell.mu);
  cell.secrets = StoredSecrets{std::move(unlock_pin), std::move(socks_password)};
}

// The sealed secrets the file holds: as last read or written here, else read
// from the file.
StoredSecrets secrets_in_file() {
  {
    auto& cell = stored_secrets();
    std::lock_guard lock(cell.mu);
    if (cell.secrets) return *cell.secrets;
  }
  Config2 file = load_config2();
  return {std::move(file.unlock_pin), file.socks ? std::move(file.socks->password) : ""};
}

Result<Config2> create_config2() {
  ensure_key_pair_access();
  // A large table of options goes straight from the parser's document into
  // the record.
  Result<Config2> loaded =
      try_load_record_file<Config2>("2", config2_from_toml_taking, std::string(kOptionsKey));
  // Defaults in place of a file that could not be read just now would be
  // stored over it at the next change: the next use reads it again instead.
  if (!loaded) return loaded.error();
  Config2 c = std::move(*loaded);
  remember_stored_secrets(c.unlock_pin, c.socks ? c.socks->password : "");
  bool store_needed = false;
  if (c.socks) {
    ps::Decrypted pw = ps::decrypt_str_or_original(c.socks->password);
    c.socks->password = std::move(pw.text);
    store_needed = store_needed || pw.store_needed;
  }
  ps::Decrypted pin = ps::decrypt_str_or_original(c.unlock_pin);
  c.unlock_pin = std::move(pin.text);
  store_needed = store_needed || pin.store_needed;
  if (store_needed) store_config2(c);
  return c;
}

}  // namespace

Result<Config2> try_load_config2() { return try_load_config_file<Config2>("2", config2_from_toml); }

Config2 load_config2() { return load_config_file<Config2>("2", config2_from_toml); }

bool store_config2(const Config2& config) {
  ensure_key_pair_access();
  const StoredSecrets file = secrets_in_file();
  // The secrets are sealed into texts of their own: the record itself, which
  // may be large, is written as it stands.
  std::string socks_password;
  std::string unlock_pin;
  auto seal = [](std::string& into, std::string_view secret, std::string_view stored) {
    std::optional<std::string> sealed = ps::encrypt_if_changed_checked(secret, stored);
    if (sealed) into = std::move(*sealed);
    return sealed.has_value();
  };
  bool sealed =
      config.socks ? seal(socks_password, config.socks->password, file.socks_password) : true;
  sealed = sealed && seal(unlock_pin, config.unlock_pin, file.unlock_pin);
  if (!sealed) {
    LOG_ERROR_LIMITED(kTarget, "Failed to store 2 config: {}", kSealFailed);
    return false;
  }
  // Without the identifier the secrets are sealed under the key pair's public
  // key: written before the pair itself, they would be lost with a stop in
  // between. The pair's own store comes first (it runs under CONFIG, which may
  // not be taken here).
  // A sealed text that opens under no key is kept as it stands and needs no
  // pair.
  auto bound_to_pair = [](const std::string& text) {
    return !text.empty() && !ps::sealed_but_unopenable(text);
  };
  const bool has_secret = bound_to_pair(unlock_pin) || bound_to_pair(config.trusted_devices) ||
                          (config.socks && bound_to_pair(socks_password));
  if (!ps::machine_uid_readable() && has_secret &&
      load_config().key_pair.second != get_key_pair().second) {
    LOG_ERROR_LIMITED(kTarget, "Failed to store 2 config: {}", kKeyPairNotStored);
    return false;
  }
  if (!store_config_text("2", config2_toml_text(config, unlock_pin, socks_password))) {
    // What the file holds now is not known for sure: read it at the next store.
    std::lock_guard lock(stored_secrets().mu);
    stored_secrets().secrets.reset();
    return false;
  }
  remember_stored_secrets(std::move(unlock_pin), std::move(socks_password));
  return true;
}

Result<RwLocked<Config2>*> try_CONFIG2() {
  static NoDestructor<FileRecord<Config2>> record;
  // Made again from another file, the record may list other trusted devices
  // than those decoded so far.
  return record->get("2", create_config2, invalidate_trusted_devices_cache);
}

namespace {

bool still_sealed(const std::string& secret) { return ps::sealed_but_unopenable(secret); }

bool holds_sealed_secret(const Config2& c) {
  return still_sealed(c.unlock_pin) || (c.socks && still_sealed(c.socks->password));
}

// Opens again what is still sealed: the key it needs may be back (the
// identifier, or a key pair whose file could not be read before).
void open_sealed_secrets(Config2& c) {
  auto open = [](std::string& secret) {
    if (!still_sealed(secret)) return;
    ps::Decrypted d = ps::decrypt_str_or_original(secret);
    if (d.decrypted) secret = std::move(d.text);
  };
  open(c.unlock_pin);
  if (c.socks) open(c.socks->password);
}

}  // namespace

Result<RwLocked<Config2>*> try_open_CONFIG2() {
  Result<RwLocked<Config2>*> c = try_CONFIG2();
  if (!c) return c;
  RwLocked<Config2>& record = **c;
  if (!record.read(holds_sealed_secret)) return c;
  const bool sealed = record.write([](Config2& r) {
    open_sealed_secrets(r);
    return holds_sealed_secret(r);
  });
  if (sealed) return Err(std::string(kSecretNotOpened));
  return c;
}

RwLocked<Config2>& CONFIG2() { return wait_for_record(try_CONFIG2); }

Config2 get_config2() { return CONFIG2().copy(); }

Result<Config2> try_get_config2() {
  Result<RwLocked<Config2>*> c = try_open_CONFIG2();
  if (!c) return c.error();
  return (*c)->copy();
}

SetOutcome set_config2(Config2 config) {
  return CONFIG2().write([&](Config2& c) {
    if (c == config) return SetOutcome::kEqual;
    const bool devices_changed = c.trusted_devices != config.trusted_devices;
    Config2 previous = std::move(c);
    c = std::move(config);
    if (!stored_or_put_back(c, previous, store_config2)) return SetOutcome::kNotStored;
    // The decoded list no longer reflects the record (lock order CONFIG2, then
    // the cache).
    if (devices_changed) invalidate_trusted_devices_cache();
    return SetOutcome::kStored;
  });
}

}  // namespace wyt_common::config

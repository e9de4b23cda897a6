/*
 * Keeps the local record in its "_local" file and in one process-wide copy made on first use.
 * Options are read through three layers: override settings, stored options, default settings.
 * Changes to the copy are made and written out under its write lock, so two writers cannot
 * interleave their stores.
 */
#include "libs/wyt_common/src/config/local_config.h"

#include "libs/wyt_common/src/base/no_destructor.h"
#include "libs/wyt_common/src/config/config.h"
#include "libs/wyt_common/src/config/config_file.h"
#include "libs/wyt_common/src/config/config_toml.h"
#include "libs/wyt_common/src/config/option_layers.h"

namespace wyt_common::config {

LocalConfig load_local_config() {
  return load_config_file<LocalConfig>("_local", local_config_from_toml);
}

void store_local_config(const LocalConfig& config) {
  store_config_file<LocalConfig>("_local", config, local_config_to_toml);
}

Result<RwLocked<LocalConfig>*> try_LOCAL_CONFIG() {
  static NoDestructor<FileRecord<LocalConfig>> record;
  return record->get(
      "_local", [] { return try_load_record_file<LocalConfig>("_local", local_config_from_toml); });
}

RwLocked<LocalConfig>& LOCAL_CONFIG() { return wait_for_record(try_LOCAL_CONFIG); }

std::string get_local_option(std::string_view key) {
  return LOCAL_CONFIG().read([&](const LocalConfig& c) {
    return lookup_option(OVERRIDE_LOCAL_SETTINGS(), c.options, DEFAULT_LOCAL_SETTINGS(), key)
        .value_or(std::string());
  });
}

void set_local_option(std::string_view key, std::string_view value) {
  // Settled before LOCAL_CONFIG is locked, so no settings lock is taken inside its write lock.
  bool storable = option_storable(OVERRIDE_LOCAL_SETTINGS(), key, DEFAULT_LOCAL_SETTINGS(), value);
  LOCAL_CONFIG().write([&](LocalConfig& c) {
    const std::string k(key);
    if (!storable || value.empty()) {
      if (c.options.erase(k) > 0) store_local_config(c);
      return;
    }
    // The empty text is stored on purpose: with a default "lang" of "fr", removing the entry would
    // bring "fr" back.
    if (key == "lang" && value == "default") {
      c.options[k] = "";
      store_local_config(c);
      return;
    }
    auto it = c.options.find(k);
    if (it != c.options.end() && it->second == value) return;
    c.options[k] = std::string(value);
    store_local_config(c);
  });
}

}  // namespace wyt_common::config

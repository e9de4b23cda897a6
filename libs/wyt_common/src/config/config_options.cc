/*
 * Resolves text options through override, stored and default layers. User changes land in
 * Config2.options. Writers test entries with option_storable before taking the Config2 write lock,
 * then store the file only when the map changed.
 */
#include "libs/wyt_common/src/config/config_options.h"

#include <mutex>
#include <shared_mutex>

#include "libs/wyt_common/src/config/config.h"
#include "libs/wyt_common/src/config/config2.h"

namespace wyt_common::config {

bool setting_equals_default(std::string_view key, std::string_view value) {
  return DEFAULT_SETTINGS().read([&](const OptionMap& m) {
    auto it = m.find(std::string(key));
    // An absent key gives false, even for an empty `value`.
    return it != m.end() && it->second == value;
  });
}

std::string get_option(std::string_view key) {
  auto& config2 = CONFIG2();  // loads Config2 on first use, before any lock is taken
  std::shared_lock lock(config2.mutex());
  return lookup_option(OVERRIDE_SETTINGS(), config2.unlocked().options, DEFAULT_SETTINGS(), key)
      .value_or(std::string());
}

void set_option(std::string key, std::string value) {
  const bool storable = option_storable(OVERRIDE_SETTINGS(), key, DEFAULT_SETTINGS(), value);
  CONFIG2().write([&](Config2& config) {
    auto it = config.options.find(key);
    // With "a" stored as "1", setting "a" to "" erases the entry; a second such call returns
    // without a store.
    if (!storable || value.empty()) {
      if (it == config.options.end()) return;
      config.options.erase(it);
    } else if (it == config.options.end()) {
      config.options.emplace(std::move(key), std::move(value));
    } else if (it->second != value) {
      it->second = std::move(value);
    } else {
      return;
    }
    store_config2(config);
  });
}

OptionMap get_options() {
  // Layers go in from weakest to strongest, each overwriting the one before, which gives the same
  // precedence as get_option.
  OptionMap result = DEFAULT_SETTINGS().copy();
  for (auto& [k, v] : CONFIG2().read([](const Config2& c) { return c.options; })) {
    result.insert_or_assign(k, std::move(v));
  }
  for (auto& [k, v] : OVERRIDE_SETTINGS().copy()) result.insert_or_assign(k, std::move(v));
  return result;
}

void set_options(OptionMap options) {
  std::erase_if(options, [](const auto& entry) {
    return !option_storable(OVERRIDE_SETTINGS(), entry.first, DEFAULT_SETTINGS(), entry.second);
  });
  CONFIG2().write([&](Config2& config) {
    // Compared after the filtering, so input that differs only by refused entries causes no write.
    if (config.options == options) return;
    config.options = std::move(options);
    store_config2(config);
  });
}

}  // namespace wyt_common::config

/*
 * Decides which proxy is in force and guards the user's proxy and unlock PIN against settings that
 * overrule them. Reading a proxy weighs three sources under locks held together, while the setters
 * check the overruling setting first and then change Config2, writing the file only on a real
 * difference.
 */
#include "libs/wyt_common/src/config/proxy_settings.h"

#include <mutex>
#include <shared_mutex>

#include "libs/wyt_common/src/config/config.h"
#include "libs/wyt_common/src/config/config2.h"
#include "libs/wyt_common/src/config/config_options.h"

namespace wyt_common::config {

std::optional<Socks5Server> socks_from_settings(const OptionMap& settings) {
  auto url = settings.find("proxy-url");
  if (url == settings.end()) return std::nullopt;
  auto value_of = [&](const char* key) {
    auto it = settings.find(key);
    return it == settings.end() ? std::string() : it->second;
  };
  return Socks5Server{url->second, value_of("proxy-username"), value_of("proxy-password")};
}

bool unlock_pin_disabled() {
  return BUILTIN_SETTINGS().read([](const OptionMap& m) {
    auto it = m.find("disable-unlock-pin");
    return it != m.end() && it->second == "Y";
  });
}

std::optional<Socks5Server> get_socks() {
  auto& config2 = CONFIG2();  // loads Config2 on first use, before any lock is taken
  auto& override_map = OVERRIDE_SETTINGS();
  auto& default_map = DEFAULT_SETTINGS();
  // This order differs from an option lookup's (CONFIG2 first); both are safe
  // because the settings maps are never write-locked after start.
  std::shared_lock override_lock(override_map.mutex());
  // Each lock is held until the function returns, so the three sources are seen as they stand at
  // one moment. unlocked() serves here because the mutex is already held.
  auto imposed = socks_from_settings(override_map.unlocked());
  std::shared_lock config2_lock(config2.mutex());
  auto stored = config2.unlocked().socks;
  std::shared_lock default_lock(default_map.mutex());
  auto fallback = socks_from_settings(default_map.unlocked());
  // Presence decides, not content: an override "proxy-url" with an empty value still wins over a
  // stored proxy and is returned with an empty address.
  if (imposed) return imposed;
  if (stored) return stored;
  return fallback;
}

void set_socks(std::optional<Socks5Server> socks) {
  if (OVERRIDE_SETTINGS().read([](const OptionMap& m) { return m.count("proxy-url") > 0; })) return;
  CONFIG2().write([&](Config2& config) {
    if (config.socks == socks) return;
    // This shortcut applies only while nothing is stored. With a stored proxy, picking the
    // default's values must replace it, or the old one would stay in force.
    if (!config.socks && socks && setting_equals_default("proxy-url", socks->proxy) &&
        setting_equals_default("proxy-username", socks->username) &&
        setting_equals_default("proxy-password", socks->password)) {
      return;  // the default proxy is in force anyway
    }
    config.socks = std::move(socks);
    store_config2(config);
  });
}

std::string get_unlock_pin() {
  // Disabling only hides the PIN: the stored one stays in Config2 and can be read again once the
  // setting is gone.
  if (unlock_pin_disabled()) return {};
  return CONFIG2().read([](const Config2& c) { return c.unlock_pin; });
}

void set_unlock_pin(std::string pin) {
  if (unlock_pin_disabled()) return;
  CONFIG2().write([&](Config2& config) {
    if (config.unlock_pin == pin) return;
    config.unlock_pin = std::move(pin);
    store_config2(config);
  });
}

}  // namespace wyt_common::config

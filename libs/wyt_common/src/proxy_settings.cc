/*
 * Reads proxy and unlock PIN options out of string maps.
 */
#include "libs/wyt_common/src/proxy_settings.h"

#include "libs/wyt_common/src/config.h"

namespace wyt_common::config {

// Only the URL decides whether there is a proxy; a missing user name or password becomes an empty
// string.
std::optional<Socks5Server> socks_from_settings(const OptionMap& settings) {
  auto url = settings.find("proxy-url");
  if (url == settings.end()) return std::nullopt;
  auto value_of = [&](const char* key) {
    auto it = settings.find(key);
    return it == settings.end() ? std::string() : it->second;
  };
  return Socks5Server{url->second, value_of("proxy-username"), value_of("proxy-password")};
}

// Only the exact value "Y" counts; a missing key gives false.
bool unlock_pin_disabled() {
  return BUILTIN_SETTINGS().read([](const OptionMap& m) {
    auto it = m.find("disable-unlock-pin");
    return it != m.end() && it->second == "Y";
  });
}

}  // namespace wyt_common::config

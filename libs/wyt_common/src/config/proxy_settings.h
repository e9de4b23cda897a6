// The proxy of every outbound connection and the unlock PIN: user settings of
// Config2 that the custom client configuration can take out of the user's
// hands. The override settings can impose a proxy and the default settings can
// supply one; the built-in setting "disable-unlock-pin" switches the PIN off.
#pragma once

#include <optional>
#include <string>

#include "libs/wyt_common/src/config/records.h"

namespace wyt_common::config {

// The proxy a settings map describes: present exactly when it holds
// "proxy-url" (even empty), with "proxy-username" and "proxy-password" or the
// empty text.
std::optional<Socks5Server> socks_from_settings(const OptionMap& settings);

// The proxy in force: the override settings' when they describe one, else the
// user's stored proxy, else the default settings'; nothing means direct
// connections. Lock order here: OVERRIDE_SETTINGS, CONFIG2, DEFAULT_SETTINGS.
std::optional<Socks5Server> get_socks();

// Stores the user's proxy choice (nothing clears it) and writes the Config2
// file when it changed. Ignored while the override settings hold "proxy-url";
// while no proxy is stored, a value equal to the default settings' proxy (all
// three keys) is not stored.
void set_socks(std::optional<Socks5Server> socks);

// BUILTIN_SETTINGS holds "disable-unlock-pin" with exactly "Y".
bool unlock_pin_disabled();

// The stored PIN, or the empty text while the PIN is disabled.
std::string get_unlock_pin();

// Stores the PIN (writing the file when it changed), unless it is disabled.
void set_unlock_pin(std::string pin);

}  // namespace wyt_common::config

// The signed custom client configuration ("custom.txt" in the application's
// Resources directory): it may rename the application and fills the settings
// maps once, at the start of the process, before logging starts and before any
// other thread exists. A file that is missing, unreadable or not signed with the
// build-time key leaves the process exactly as it would be without it.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "build_settings.h"
#include "libs/wyt_common/src/base/result.h"
#include "libs/wyt_common/src/base/utf8.h"
#include "libs/wyt_common/src/config/records.h"

namespace wyt_common::config {

// Standard Base64 of the 32-byte Ed25519 public key that custom.txt must be
// signed with; a build-time setting (empty unless the build provides one, and
// then every file is refused).
inline constexpr std::string_view CUSTOM_CONFIG_PUBLIC_KEY =
    wyt_common::build_settings::kCustomConfigPublicKey;

// Canonical keys of each kind of setting. A settings object names a key in its
// written form: every "_" replaced by "-".
extern const std::array<std::string_view, 29> DISPLAY_SETTING_KEYS;
extern const std::array<std::string_view, 39> LOCAL_SETTING_KEYS;
extern const std::array<std::string_view, 57> SETTING_KEYS;
extern const std::array<std::string_view, 34> BUILTIN_SETTING_KEYS;

// The four lists turned into maps from written form to canonical key; they live
// only while one configuration is applied.
struct CustomSettingKeyMaps {
  std::map<std::string, std::string, std::less<>> display, local, general, builtin;
};
CustomSettingKeyMaps build_custom_setting_key_maps();

enum class CustomSettingsSide { Default, Override };

// A settings object as decoded, in ascending byte order of its keys: each
// member's JSON string, or nothing for a value of another JSON type. A key
// given twice counts with its last value.
using CustomSettings = std::map<std::string, std::optional<std::string>>;

// One value of the top-level object: a JSON string, a JSON object (its
// members read as a settings object), or neither for a value of another type.
struct CustomConfigValue {
  std::optional<std::string> text;
  std::optional<CustomSettings> settings;
};

// The top-level object of a configuration, by key; a key given twice counts
// with its last value.
using CustomClientConfig = std::map<std::string, CustomConfigValue>;

// Finds custom.txt next to the running executable and applies it. Never fails:
// every problem is logged (when logging runs) and the file then has no effect.
void load_custom_client_config();

// The same for an executable at `exe_path`, verified with `public_key`
// (standard Base64 of 32 bytes). `load_custom_client_config` passes the
// platform's executable path and the build-time key.
void load_custom_client_config_at(std::string_view exe_path, std::string_view public_key);

// Decodes, verifies, parses and applies the trimmed text of custom.txt with the
// build-time public key.
void read_custom_client_config(std::string_view text);
void read_custom_client_config(std::string_view text, std::string_view public_key);

// Steps up to and including the JSON parse, which change nothing: the top-level
// object of a correctly signed text, or the exact message to log:
// "Failed to decode custom client config" (not Base64), "Failed to parse public
// key of custom client" (key not Base64 of 32 bytes), "Failed to dec custom
// client config" (signature does not verify, input too short), "Failed to parse
// custom client config" (message not one JSON object, or starting with a
// byte-order mark).
wyt_common::Result<CustomClientConfig> decode_custom_client_config(std::string_view text,
                                                                   std::string_view public_key);

// The JSON step alone: the message (valid UTF-8 or not) as one object with
// only space, tab, line feed and carriage return around it, or the error
// "Failed to parse custom client config".
wyt_common::Result<CustomClientConfig> parse_custom_client_config_json(std::string_view json_text);

// Applies a decoded top-level object: "app-name" replaces APP_NAME, the two
// settings objects fill their side's maps and BUILTIN_SETTINGS, every other
// string entry goes into PRESET_SETTINGS. Entries of other JSON types are ignored.
void apply_custom_client_config(CustomClientConfig config);

// Distributes one settings object into the settings maps of `side` and
// BUILTIN_SETTINGS, holding their write locks in the order display, local,
// general, built-in.
void apply_custom_settings(const CustomConfigValue& value, const CustomSettingKeyMaps& keys,
                           CustomSettingsSide side);

// The distribution itself, into the given maps: entries in ascending byte order
// of their keys, string values only; a key in a key map lands in that map's
// settings map under its canonical key; any other key lands in all four maps,
// once with every "-" and "_" turned into "_" and once with every "_" turned
// into "-".
void distribute_custom_settings(const CustomConfigValue& value, const CustomSettingKeyMaps& keys,
                                wyt_common::config::OptionMap& display,
                                wyt_common::config::OptionMap& local,
                                wyt_common::config::OptionMap& general,
                                wyt_common::config::OptionMap& builtin);

// `text` without Unicode white space at either end.
using wyt_common::trim_unicode_whitespace;

}  // namespace wyt_common::config

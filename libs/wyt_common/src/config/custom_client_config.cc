/*
 * Loads a signed client configuration from a file next to the running program and spreads its
 * settings over the shared, lock-protected option maps. The text is base64 decoded, its Ed25519
 * signature is checked against a public key, and the JSON inside is parsed into entries that hold
 * a text, a nested group of settings, or nothing. The application name, the default settings and
 * the override settings are then taken out in turn, and the remaining texts become presets. A
 * failure at any step before that leaves the shared maps as they were.
 */
#include "libs/wyt_common/src/config/custom_client_config.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include "libs/macplat/src/user.h"
#include "libs/wyt_common/src/base/base64.h"
#include "libs/wyt_common/src/base/sodium_init.h"
#include "libs/wyt_common/src/base/unique_fd.h"
#include "libs/wyt_common/src/base/utf8.h"
#include "libs/wyt_common/src/codec/json_read.h"
#include "libs/wyt_common/src/config/config.h"
#include "libs/wyt_common/src/log/log.h"

namespace wyt_common::config {

using wyt_common::Err;
using wyt_common::Result;
using wyt_common::config::OptionMap;

// Each entry is the exact spelling under which the setting is stored, so underscores and dashes
// are mixed on purpose and cannot be normalised here. The array size must match the list: with too
// few entries the rest become empty names, which fill_key_map would register as a key too.
const std::array<std::string_view, 29> DISPLAY_SETTING_KEYS = {
    "view_only",
    "show_monitors_toolbar",
    "collapse_toolbar",
    "show_remote_cursor",
    "follow_remote_cursor",
    "follow_remote_window",
    "zoom-cursor",
    "show_quality_monitor",
    "disable_audio",
    "enable-file-copy-paste",
    "disable_clipboard",
    "lock_after_session_end",
    "privacy_mode",
    "touch-mode",
    "i444",
    "reverse_mouse_wheel",
    "swap-left-right-mouse",
    "displays_as_individual_windows",
    "use_all_my_displays_for_the_remote_session",
    "view_style",
    "terminal-persistent",
    "scroll_style",
    "edge-scroll-edge-thickness",
    "image_quality",
    "custom_image_quality",
    "custom-fps",
    "codec-preference",
    "sync-init-clipboard",
    "trackpad-speed",
};

// "touch-mode" is listed here and in the display table. Since a setting goes to the first table
// that knows it, and display is tried first, a configured "touch-mode" lands in the display map
// and not in the local one.
const std::array<std::string_view, 39> LOCAL_SETTING_KEYS = {
    "theme",
    "lang",
    "enable-confirm-closing-tabs",
    "enable-open-new-connections-in-tabs",
    "use-texture-render",
    "allow-d3d-render",
    "sync-ab-with-recent-sessions",
    "sync-ab-tags",
    "filter-ab-by-intersection",
    "remote-menubar-drag-left",
    "remote-menubar-drag-right",
    "hideAbTagsPanel",
    "remoteMenubarState",
    "peer-sorting",
    "peer-tab-index",
    "peer-tab-order",
    "peer-tab-visible",
    "peer-card-ui-type",
    "current-ab-name",
    "disable-floating-window",
    "floating-window-size",
    "floating-window-untouchable",
    "floating-window-transparency",
    "floating-window-svg",
    "keep-screen-on",
    "keep-awake-during-outgoing-sessions",
    "disable-group-panel",
    "disable-discovery-panel",
    "pre-elevate-service",
    "allow-remote-cm-modification",
    "allow-auto-record-outgoing",
    "video-save-directory",
    "enable-udp-punch",
    "enable-ipv6-punch",
    "touch-mode",
    "show-virtual-mouse",
    "show-virtual-joystick",
    // Routes the user interface's HTTP requests through the core library.
    "enable-http-requests-via-core",
    "allow-ask-for-note",
};

const std::array<std::string_view, 57> SETTING_KEYS = {
    "access-mode",
    "enable-keyboard",
    "enable-clipboard",
    "enable-file-transfer",
    "enable-camera",
    "enable-terminal",
    "enable-remote-printer",
    "enable-audio",
    "enable-tunnel",
    "enable-remote-restart",
    "enable-record-session",
    "enable-block-input",
    "enable-privacy-mode",
    "allow-scope-violation-close",
    "allow-scope-violation-alarm",
    "allow-remote-config-modification",
    "allow-numeric-one-time-password",
    "enable-lan-discovery",
    "direct-server",
    "direct-access-port",
    "whitelist",
    "allow-auto-disconnect",
    "auto-disconnect-timeout",
    "allow-only-conn-window-open",
    "allow-auto-record-incoming",
    "enable-abr",
    "allow-remove-wallpaper",
    "allow-always-software-render",
    "allow-linux-headless",
    "enable-hwcodec",
    "approve-mode",
    "verification-method",
    "temporary-password-length",
    "proxy-url",
    "proxy-username",
    "proxy-password",
    "custom-rendezvous-server",
    "api-server",
    "key",
    "allow-websocket",
    "preset-address-book-name",
    "preset-address-book-tag",
    "preset-address-book-alias",
    "preset-address-book-password",
    "preset-address-book-note",
    "preset-device-username",
    "preset-device-name",
    "preset-note",
    "enable-directx-capture",
    "enable-android-software-encoding-half-scale",
    "enable-trusted-devices",
    "relay-server",
    "ice-servers",
    "disable-udp",
    "allow-insecure-tls-fallback",
    "keep-awake-during-incoming-sessions",
    "allow-auto-update",
};

const std::array<std::string_view, 34> BUILTIN_SETTING_KEYS = {
    "display-name",
    "avatar",
    "preset-device-group-name",
    "preset-user-name",
    "preset-strategy-name",
    "remove-preset-password-warning",
    "hide-security-settings",
    "hide-network-settings",
    "hide-server-settings",
    "hide-proxy-settings",
    "hide-remote-printer-settings",
    "hide-websocket-settings",
    "hide-stop-service",
    "hide-username-on-card",
    "hide-help-cards",
    "default-connect-password",
    "hide-tray",
    "one-way-clipboard-redirection",
    "allow-logon-screen-password",
    "allow-deep-link-password",
    "allow-deep-link-server-settings",
    "one-way-file-transfer",
    "allow-https-21114",
    "allow-hostname-as-id",
    "register-device",
    "hide-powered-by-me",
    "main-window-always-on-top",
    "file-transfer-max-files",
    "disable-change-permanent-password",
    "disable-change-id",
    "disable-unlock-pin",
    "use-raw-tcp-for-api",
    "enable-perm-change-in-accept-window",
    "allow-command-line-settings-when-settings-disabled",
};

namespace {

// Replaces every character of key that occurs in from, which is a set of characters and not a
// substring. With "-_" and '_', "a-b_c" becomes "a_b_c".
std::string replaced(std::string_view key, std::string_view from, char to) {
  std::string out(key);
  for (char& c : out) {
    if (from.find(c) != std::string_view::npos) c = to;
  }
  return out;
}

// Maps the dashed form of each key to its stored spelling, for example "view-only" to "view_only",
// while "zoom-cursor" maps to itself. emplace keeps the first entry if two keys share a dashed
// form.
template <size_t N>
void fill_key_map(std::map<std::string, std::string, std::less<>>& map,
                  const std::array<std::string_view, N>& keys) {
  for (std::string_view key : keys) map.emplace(replaced(key, "_", '-'), std::string(key));
}

}  // namespace

CustomSettingKeyMaps build_custom_setting_key_maps() {
  CustomSettingKeyMaps maps;
  fill_key_map(maps.display, DISPLAY_SETTING_KEYS);
  fill_key_map(maps.local, LOCAL_SETTING_KEYS);
  fill_key_map(maps.general, SETTING_KEYS);
  fill_key_map(maps.builtin, BUILTIN_SETTING_KEYS);
  return maps;
}

namespace {

using wyt_common::codec::JsonErrorKind;
using wyt_common::codec::JsonReader;

// Values that no setting is made of are still checked as JSON, at any depth.
constexpr wyt_common::codec::JsonSkipRules kSkipRules{.strict_strings = true,
                                                      .finite_numbers = true};

// A value that no setting is made of is kept as nothing.
std::optional<std::string> read_setting(JsonReader& r) {
  if (r.peek_ws() == '"') return r.read_string();
  r.skip_value(kSkipRules);
  return std::nullopt;
}

// On a duplicate name the last one wins, even when it holds no string: {"a":"x","a":1} leaves "a"
// with nothing, and it is skipped when the settings are distributed.
CustomSettings read_settings(JsonReader& r) {
  CustomSettings settings;
  r.read_object([&](std::string_view k) {
    std::string key(k);
    r.expect_colon();
    settings.insert_or_assign(std::move(key), read_setting(r));
  });
  return settings;
}

}  // namespace

Result<CustomClientConfig> parse_custom_client_config_json(std::string_view json_text) {
  // Every refusal reads the same; its code still tells a bad text from
  // exhausted memory.
  const auto failed = [](wyt_common::ErrorCode code) {
    return Err(code, "Failed to parse custom client config");
  };
  // This checks the decoded payload. The check made when the file is loaded covers only the base64
  // text around it, so it says nothing about these bytes.
  if (!wyt_common::is_valid_utf8(json_text)) return failed(wyt_common::ErrorCode::kDataLoss);
  auto read =
      wyt_common::codec::read_json(json_text, {.what = "custom client config"}, [](JsonReader& r) {
        // The top level has to be an object; an array, a string or a bare number is refused even
        // though it is valid JSON.
        if (r.peek_ws() != '{') r.fail(JsonErrorKind::InvalidType);
        CustomClientConfig config;
        r.read_object([&](std::string_view k) {
          std::string key(k);
          r.expect_colon();
          // Starts with neither text nor settings. A number, boolean, null or array leaves it so,
          // and the entry stays in the config under its name, which is why later code tests text
          // and settings before using them.
          CustomConfigValue value;
          const int c = r.peek_ws();
          if (c == '"') {
            value.text = r.read_string();
          } else if (c == '{') {
            value.settings = read_settings(r);
          } else {
            r.skip_value(kSkipRules);
          }
          config.insert_or_assign(std::move(key), std::move(value));
        });
        // A negative result means the end of the input, so this accepts trailing whitespace but
        // refuses anything else after the closing brace.
        if (r.peek_ws() >= 0) r.fail(JsonErrorKind::TrailingCharacters);
        return config;
      });
  if (!read) return failed(read.error().code);
  return read;
}

Result<CustomClientConfig> decode_custom_client_config(std::string_view text,
                                                       std::string_view public_key) {
  auto signed_message = wyt_common::base64_decode(text);
  if (!signed_message) return Err("Failed to decode custom client config");
  auto key = wyt_common::base64_decode(public_key);
  // libsodium takes the key as a bare pointer and reads a fixed 32 bytes from it. A key of another
  // length must be refused here, as a shorter one would be read past its end.
  if (!key || key->size() != crypto_sign_ed25519_PUBLICKEYBYTES) {
    return Err("Failed to parse public key of custom client");
  }
  // The library has to be initialised before its first use, so this stays ahead of the signature
  // check.
  wyt_common::ensure_sodium();
  const wyt_common::Bytes& sm = *signed_message;
  // The signed form is a 64-byte signature followed by the message, so the output needs less room
  // than the input: 100 bytes in give 36 out. The extra byte keeps the buffer non-empty for empty
  // input. Only the first message_len bytes are meaningful afterwards, so the whole buffer must
  // not be passed on.
  wyt_common::Bytes message(sm.size() + 1);
  unsigned long long message_len = 0;
  // libsodium refuses input shorter than a signature before it looks at it.
  if (crypto_sign_ed25519_open(message.data(), &message_len, sm.data(), sm.size(), key->data()) !=
      0) {
    return Err("Failed to dec custom client config");
  }
  return parse_custom_client_config_json(std::string_view(
      reinterpret_cast<const char*>(message.data()), static_cast<size_t>(message_len)));
}

// Writes each text setting into the map of the table that knows it, or into all four if none does.
// The target maps are plain references, so a caller that passes shared maps must hold their locks
// for the whole call.
void distribute_custom_settings(const CustomConfigValue& value, const CustomSettingKeyMaps& keys,
                                OptionMap& display, OptionMap& local, OptionMap& general,
                                OptionMap& builtin) {
  if (!value.settings) return;
  for (const auto& [key, entry] : *value.settings) {
    if (!entry) continue;
    const std::string& text = *entry;
    // The order decides where a name listed in more than one table goes, as the search stops at
    // the first match.
    const std::pair<const std::map<std::string, std::string, std::less<>>*, OptionMap*> order[] = {
        {&keys.display, &display},
        {&keys.local, &local},
        {&keys.general, &general},
        {&keys.builtin, &builtin}};
    bool found = false;
    for (const auto& [key_map, target] : order) {
      // The tables are keyed by the dashed form and the key is looked up as written. "view-only"
      // is found and stored as "view_only"; "view_only" itself is not found and takes the fallback
      // below.
      auto it = key_map->find(key);
      if (it != key_map->end()) {
        (*target)[it->second] = text;
        found = true;
        break;
      }
    }
    if (found) continue;
    // For a name no table matches, both spellings are stored in every target, so a reader finds it
    // whichever form it asks for. "my-new_key" is written as "my_new_key" and as "my-new-key"; a
    // name with neither character is simply written twice with the same value.
    const std::string underscores = replaced(key, "-_", '_');
    const std::string dashes = replaced(key, "_", '-');
    for (OptionMap* target : {&display, &local, &general, &builtin}) {
      (*target)[underscores] = text;
      (*target)[dashes] = text;
    }
  }
}

}  // namespace wyt_common::config

namespace wyt_common::config {

namespace {

// The system's own target for these records, fixed wherever the code lives.
constexpr const char* kTarget = "libtessarel::common";

// The directory holding `path` (the path less its last component); nothing for
// the empty path and the root.
std::optional<std::string> parent_directory(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || path == "/") return std::nullopt;
  const size_t slash = path.rfind('/');
  // A bare file name has no directory part. The empty result differs from nothing: the caller then
  // builds a path relative to the working directory.
  if (slash == std::string_view::npos) return std::string();
  std::string_view p = path.substr(0, slash);
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // For "/tool" the part before the slash is empty, yet the parent is the root, so "/" is
  // returned. For "/a//tool" the extra slash has been stripped and the result is "/a".
  return std::string(p.empty() ? "/" : p);
}

// Returns nothing if the file cannot be opened or a read fails, dropping what was read so far. An
// empty file gives an empty string instead.
std::optional<std::string> read_whole_file(const std::string& path) {
  const wyt_common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A read interrupted by a signal has transferred nothing and is repeated; without this, a
    // signal would look like a broken file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

void load_custom_client_config() {
  auto exe = macplat::executable_path();
  if (!exe) return;
  load_custom_client_config_at(*exe, CUSTOM_CONFIG_PUBLIC_KEY);
}

// With the program at "/X.app/Contents/MacOS/x" the file sought is
// "/X.app/Contents/MacOS/../Resources/custom.txt", which is the bundle's Resources directory.
void load_custom_client_config_at(std::string_view exe_path, std::string_view public_key) {
  auto dir = parent_directory(exe_path);
  if (!dir) return;
  std::string path = *dir;
  if (!path.empty() && path.back() != '/') path += '/';
  path += "../Resources/custom.txt";
  struct stat st {};
  // Having no such file is the normal case for a client without customisation, so it returns
  // without a log record. Requiring a regular file also keeps the open below from blocking on a
  // pipe.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  auto text = read_whole_file(path);
  if (!text || !wyt_common::is_valid_utf8(*text)) {
    LOG_ERROR(kTarget, "Failed to read custom client config");
    return;
  }
  // Trimming keeps a final newline, as editors add it, away from the base64 decoder. The trimmed
  // view is used while text is still alive.
  read_custom_client_config(trim_unicode_whitespace(*text), public_key);
}

void read_custom_client_config(std::string_view text) {
  read_custom_client_config(text, CUSTOM_CONFIG_PUBLIC_KEY);
}

void read_custom_client_config(std::string_view text, std::string_view public_key) {
  auto config = decode_custom_client_config(text, public_key);
  if (!config) {
    LOG_ERROR(kTarget, "{}", config.error().message);
    return;
  }
  apply_custom_client_config(std::move(*config));
}

// Takes the config by value because it consumes it: each entry with a special meaning is erased
// once handled, so that the closing loop sees just the ordinary ones.
void apply_custom_client_config(CustomClientConfig config) {
  namespace cfg = wyt_common::config;
  if (auto it = config.find("app-name"); it != config.end()) {
    if (it->second.text) {
      std::string name = std::move(*it->second.text);
      cfg::APP_NAME().write([&](std::string& v) { v = std::move(name); });
    }
    // Erased even if it held no text.
    config.erase(it);
  }
  const CustomSettingKeyMaps keys = build_custom_setting_key_maps();
  if (auto it = config.find("default-settings"); it != config.end()) {
    apply_custom_settings(it->second, keys, CustomSettingsSide::Default);
    config.erase(it);
  }
  // Must follow the defaults. Both groups write to the same builtin map, so for a builtin key
  // present in both, the later override value is the one that remains.
  if (auto it = config.find("override-settings"); it != config.end()) {
    apply_custom_settings(it->second, keys, CustomSettingsSide::Override);
    config.erase(it);
  }
  // What is left goes to the presets under its name as written, with no change of dashes or
  // underscores. Groups and entries without text are passed over.
  for (const auto& entry : config) {
    if (!entry.second.text) continue;
    const std::string& key = entry.first;
    const std::string& text = *entry.second.text;
    cfg::PRESET_SETTINGS().write([&](OptionMap& m) { m[key] = text; });
  }
}

void apply_custom_settings(const CustomConfigValue& value, const CustomSettingKeyMaps& keys,
                           CustomSettingsSide side) {
  namespace cfg = wyt_common::config;
  const bool defaults = side == CustomSettingsSide::Default;
  auto& display = defaults ? cfg::DEFAULT_DISPLAY_SETTINGS() : cfg::OVERRIDE_DISPLAY_SETTINGS();
  auto& local = defaults ? cfg::DEFAULT_LOCAL_SETTINGS() : cfg::OVERRIDE_LOCAL_SETTINGS();
  auto& general = defaults ? cfg::DEFAULT_SETTINGS() : cfg::OVERRIDE_SETTINGS();
  // The builtin map has no separate default and override versions, so side does not affect it.
  auto& builtin = cfg::BUILTIN_SETTINGS();
  // All four locks are held together, since one setting may be written to every map and unlocked()
  // gives access without locking. Code that takes several of these locks must keep this order,
  // display, local, general, builtin, or two threads could deadlock. They are released when the
  // function returns.
  std::unique_lock l1(display.mutex());
  std::unique_lock l2(local.mutex());
  std::unique_lock l3(general.mutex());
  std::unique_lock l4(builtin.mutex());
  distribute_custom_settings(value, keys, display.unlocked(), local.unlocked(), general.unlocked(),
                             builtin.unlocked());
}

}  // namespace wyt_common::config

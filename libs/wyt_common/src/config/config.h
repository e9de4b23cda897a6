// The application's identity (APP_NAME, ORG), the eight settings maps that the
// custom client configuration fills at start, and every location derived from
// the identity: the configuration directory and files, the log directory, and
// the directories and socket paths of the local IPC channels.
//
// Locations are computed afresh on every call from the current APP_NAME and ORG,
// so a replaced APP_NAME moves all of them at once. Paths are byte strings; the
// empty path means "no location" (no home directory).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "libs/wyt_common/src/base/rw_locked.h"
#include "libs/wyt_common/src/config/records.h"

namespace wyt_common::config {

// "PelVarin Remote" until the custom client configuration replaces it at start.
RwLocked<std::string>& APP_NAME();
// "com.pelvarin"; never changes.
RwLocked<std::string>& ORG();

// Filled only while the custom client configuration is applied at start; only
// read afterwards. Each has its own lock.
RwLocked<OptionMap>& OVERRIDE_SETTINGS();
RwLocked<OptionMap>& DEFAULT_SETTINGS();
RwLocked<OptionMap>& OVERRIDE_LOCAL_SETTINGS();
RwLocked<OptionMap>& DEFAULT_LOCAL_SETTINGS();
RwLocked<OptionMap>& OVERRIDE_DISPLAY_SETTINGS();
RwLocked<OptionMap>& DEFAULT_DISPLAY_SETTINGS();
RwLocked<OptionMap>& BUILTIN_SETTINGS();
RwLocked<OptionMap>& PRESET_SETTINGS();

// The configuration directory (H/Library/Preferences/ORG.APP_NAME, spaces in the
// folder name turned into "-") joined with `file_name`; with an empty file name,
// the directory followed by "/". A file name beginning with "/" replaces the
// directory. Without a home directory: the empty path.
std::string config_directory(std::string_view file_name);

// `path` with ".toml" appended to its file name (a.b gives a.b.toml); a path
// without a file name (empty, root, "." or "..") is returned unchanged.
std::string with_toml_extension(std::string_view path);

// The file of a configuration record: "" for Config, "2" for Config2, "_local"
// for LocalConfig, "_hwcodec" for the hardware-codec file.
std::string config_file_path(std::string_view suffix);

// H/Library/Logs/APP_NAME; the empty path without a home directory.
std::string log_directory();

// "/tmp/" APP_NAME "-service" for a protected postfix, else "/tmp/" APP_NAME "-"
// and the uid in decimal.
std::string ipc_directory(uint32_t uid, std::string_view postfix);

// The IPC directory of the effective uid joined with "ipc" followed by `postfix`.
std::string ipc_socket_path(std::string_view postfix);

// True for "_service" and for any postfix beginning with "_uinput_".
bool is_protected_ipc_postfix(std::string_view postfix);

}  // namespace wyt_common::config

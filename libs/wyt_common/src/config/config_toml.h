// The three configuration records as TOML documents: what each file holds, in
// its key order, and how each is read back.
//
// Readers are lenient: a value of the wrong shape gives that field's default
// and the rest is still read; unknown keys are skipped. Only a `socks` value of
// Config2 that is neither a table nor an array of at most three elements makes
// the whole document unreadable ("Bad TOML data").
#pragma once

#include <string>

#include "libs/wyt_common/src/base/result.h"
#include "libs/wyt_common/src/codec/toml_doc.h"
#include "libs/wyt_common/src/config/records.h"

namespace wyt_common::config {

// enc_id, password, salt, key_pair, key_confirmed, then the table
// keys_confirmed. `id` is never written.
TomlTable config_to_toml(const Config& config);
// config_to_toml with the given texts and pair in the place of the record's.
TomlTable config_to_toml_with(const Config& config, std::string_view enc_id,
                              std::string_view password, std::string_view salt,
                              const std::pair<Bytes, Bytes>& key_pair);
// Also reads `id`, which only older files hold.
Result<Config> config_from_toml(const TomlTable& doc);

// rendezvous_server, nat_type, serial, unlock_pin, trusted_devices, then the
// table socks (only when present, always all three keys), then the table
// options (always).
TomlTable config2_to_toml(const Config2& config);
// The text render_pretty_toml gives for config2_to_toml of `config` with its
// unlock PIN and proxy password replaced by the texts given, written without
// building the document.
Result<std::string> config2_toml_text(const Config2& config, std::string_view unlock_pin,
                                      std::string_view socks_password);
Result<Config2> config2_from_toml(const TomlTable& doc);
// config2_from_toml of a document whose table "options" may have been read
// apart into `options` (see parse_toml_taking); its strings are moved.
Result<Config2> config2_from_toml_taking(const TomlTable& doc, TomlStringTable& options);

// remote_id, kb_layout_type, size, fav, then the tables options and
// ui_flutter (always).
TomlTable local_config_to_toml(const LocalConfig& config);
Result<LocalConfig> local_config_from_toml(const TomlTable& doc);

// `config` field by field for a Trace line, with password, salt and the secret
// key shown only as a mask.
std::string config_debug_text(const Config& config);

}  // namespace wyt_common::config

// The local configuration record and its process-wide copy LOCAL_CONFIG, reached
// through the local options. Its other fields are loaded and written back
// unchanged.
//
// Lock order: LOCAL_CONFIG before OVERRIDE_LOCAL_SETTINGS before
// DEFAULT_LOCAL_SETTINGS.
#pragma once

#include <string>
#include <string_view>

#include "libs/wyt_common/src/base/result.h"
#include "libs/wyt_common/src/base/rw_locked.h"
#include "libs/wyt_common/src/config/records.h"

namespace wyt_common::config {

// The LocalConfig file's content, or the default record (see config_file.h).
LocalConfig load_local_config();
// Writes the file; failures are only logged. The caller holds LOCAL_CONFIG's
// write lock.
void store_local_config(const LocalConfig& config);

// The process-wide copy, loaded on first use; never from defaults while the
// file cannot be read for a passing cause (see CONFIG).
Result<RwLocked<LocalConfig>*> try_LOCAL_CONFIG();
RwLocked<LocalConfig>& LOCAL_CONFIG();

// The local option `key` from the override local settings, else the stored
// local options, else the default local settings; "" when none holds it.
std::string get_local_option(std::string_view key);

// Stores `value` for `key` under the rules of the general options: a key the
// override local settings hold, or a value equal to the default local setting,
// removes the stored entry; an empty value removes it. "lang" set to "default"
// stores "lang" with the empty value, writing the file on every call. The file
// is written only when the stored options changed (but for that one case).
void set_local_option(std::string_view key, std::string_view value);

}  // namespace wyt_common::config

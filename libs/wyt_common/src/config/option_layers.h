// The two rules every option lookup and store follows, over an override map,
// the stored options and a default map (the general maps for Config2's
// options, the local maps for LocalConfig's).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "libs/wyt_common/src/base/rw_locked.h"
#include "libs/wyt_common/src/config/records.h"

namespace wyt_common::config {

// The override map's value of `key`, else the stored map's, else the default
// map's; a present entry wins even when empty. Read-locks the override map,
// then the default map while still holding it; the caller has locked the
// record that holds `stored`.
std::optional<std::string> lookup_option(const RwLocked<OptionMap>& override_map,
                                         const OptionMap& stored,
                                         const RwLocked<OptionMap>& default_map,
                                         std::string_view key);

// False when the override map holds `key` (whatever its value) or the default
// map holds `key` with exactly `value`. Takes the two locks one at a time.
bool option_storable(const RwLocked<OptionMap>& override_map, std::string_view key,
                     const RwLocked<OptionMap>& default_map, std::string_view value);

}  // namespace wyt_common::config

// The two rules every option lookup and store follows, over an override map,
// the stored options and a default map (the general maps for Config2's
// options, the local maps for LocalConfig's).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "libs/wyt_common/src/config_records.h"
#include "libs/wyt_common/src/lazy.h"

namespace wyt_common::config {

// The value of `override_map`, else `stored` (which the caller has locked),
// else `default_map`, else nothing. A present entry wins even when empty.
std::optional<std::string> lookup_option(const RwLocked<OptionMap>& override_map,
                                         const OptionMap& stored,
                                         const RwLocked<OptionMap>& default_map,
                                         std::string_view key);

// False when `override_map` holds `key` or `default_map` holds it with exactly
// `value`; such a value is not stored.
bool option_storable(const RwLocked<OptionMap>& override_map, std::string_view key,
                     const RwLocked<OptionMap>& default_map, std::string_view value);

}  // namespace wyt_common::config

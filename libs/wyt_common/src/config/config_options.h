// Options: text values under kebab-case keys ("Y" means true, an absent option
// reads as the empty text). A lookup goes through three layers: the override
// settings of the custom client configuration, then the user's options stored
// in Config2, then the default settings. A user's option that the override
// layer holds, or whose value equals its default, is not stored.
//
// Lock order of a lookup: CONFIG2, the override map, the default map. The
// settings maps are only read after start.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "libs/wyt_common/src/config/option_layers.h"
#include "libs/wyt_common/src/config/records.h"

namespace wyt_common::config {

// The option's value through the three layers, or the empty text.
std::string get_option(std::string_view key);

// Stores `value` in Config2.options and writes the Config2 file when the stored
// map changed. A key held by the override settings, a value equal to the
// default, or the empty value removes the stored entry instead.
void set_option(std::string key, std::string value);

// Every key of the default settings, the stored options and the override
// settings, each with the value get_option gives for it.
OptionMap get_options();

// Replaces Config2.options with `options` less the entries option_storable
// refuses (empty values are kept), writing the file when the result differs.
void set_options(OptionMap options);

// True when DEFAULT_SETTINGS holds `key` with exactly `value`.
bool setting_equals_default(std::string_view key, std::string_view value);

}  // namespace wyt_common::config

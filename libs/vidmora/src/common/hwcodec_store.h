// What the hardware-codec relay asks of the configuration store: one option
// lookup and the store of the "_hwcodec" file. Kept behind these two calls so
// the relay does not depend on how the store is put together.
#pragma once

#include <string>
#include <string_view>

#include "libs/vidmora/src/common/hwcodec.h"
#include "libs/wyt_common/src/codec/toml_doc.h"

namespace vidmora::common::hwcodec {

// The value of an option: the override settings, else the stored options,
// else the default settings, else the empty text.
std::string hwcodec_option(std::string_view key);

// The document of the "_hwcodec" file: the one key `config`, written by the
// configuration files' shared TOML writer.
wyt_common::config::TomlTable hwcodec_file_document(const HwCodecConfigFile& file);

// Writes `file` atomically (temporary file with mode 0600, then rename) to the
// configuration file of suffix "_hwcodec", creating its directory when
// missing. A failure is logged at Error level with the target
// wyt_common::config as "Failed to store _hwcodec config: " and the error's
// text, and is not passed on.
void store_hwcodec_config_file(const HwCodecConfigFile& file);

}  // namespace vidmora::common::hwcodec

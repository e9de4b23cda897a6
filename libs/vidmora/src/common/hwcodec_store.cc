// The relay reaches the configuration store through these two calls only.
#include "libs/vidmora/src/common/hwcodec_store.h"

#include "libs/wyt_common/src/config/config_file.h"
#include "libs/wyt_common/src/config/config_options.h"

namespace vidmora::common::hwcodec {

wyt_common::config::TomlTable hwcodec_file_document(const HwCodecConfigFile& file) {
  using wyt_common::config::TomlValue;
  // The text is passed on unquoted; choosing a literal or an escaped string is left to the writer.
  return {{"config", TomlValue::of_string(file.config)}};
}

std::string hwcodec_option(std::string_view key) { return wyt_common::config::get_option(key); }

void store_hwcodec_config_file(const HwCodecConfigFile& file) {
  // The function passed last tells the generic store how to turn this type into a TOML table.
  wyt_common::config::store_config_file<HwCodecConfigFile>("_hwcodec", file, hwcodec_file_document);
}

}  // namespace vidmora::common::hwcodec

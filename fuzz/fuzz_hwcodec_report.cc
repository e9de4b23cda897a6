// Any bytes as a hardware-codec report: reading must never crash, an accepted
// report must write to compact and pretty texts that read back equal, and the
// "_hwcodec" file made from it must read back to the same pretty text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "libs/vidmora/src/common/hwcodec.h"
#include "libs/vidmora/src/common/hwcodec_store.h"
#include "libs/wyt_common/src/codec/toml_doc.h"

using namespace vidmora::common::hwcodec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = read_hwcodec_config_json(text);
  if (!read.ok()) return 0;
  for (const std::string& again :
       {json_write_hwcodec_config(*read), json_write_hwcodec_config_pretty(*read)}) {
    auto back = read_hwcodec_config_json(again);
    if (!back.ok() || !(*back == *read)) {
      std::fputs("report does not read back\n", stderr);
      std::abort();
    }
  }
  const std::string pretty = json_write_hwcodec_config_pretty(*read);
  auto file = wyt_common::config::render_pretty_toml(hwcodec_file_document({pretty}));
  if (!file.ok()) {
    std::fputs("the _hwcodec file cannot be written\n", stderr);
    std::abort();
  }
  auto doc = wyt_common::config::parse_toml(*file);
  const auto* config = doc.ok() ? wyt_common::config::toml_find(*doc, "config") : nullptr;
  if (config == nullptr || !config->is_string() || config->string != pretty) {
    std::fputs("the _hwcodec file does not read back\n", stderr);
    std::abort();
  }
  return 0;
}

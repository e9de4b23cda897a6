// Any bytes as a hardware-codec report: reading must never crash, and an
// accepted report must write to compact and pretty texts that read back equal.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "libs/vidmora/src/common/hwcodec.h"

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
  (void)hwcodec_file_toml(HwCodecConfigFile{json_write_hwcodec_config_pretty(*read)});
  return 0;
}

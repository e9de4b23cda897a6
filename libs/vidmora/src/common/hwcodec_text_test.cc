// The codec report is written by its own module, below the IPC library; its
// texts must still be escaped exactly as IPC message texts are.
#include <gtest/gtest.h>

#include <string>

#include "libs/vidmora/src/common/hwcodec.h"
#include "libs/wyt_common/src/codec/json_write.h"

namespace libtessarel::ipc {
namespace {

namespace hw = vidmora::common::hwcodec;

TEST(HwCodecText, NamesAreEscapedAsInIpcMessages) {
  std::vector<std::string> names;
  for (int c = 0; c < 0x80; ++c) names.push_back(std::string(1, static_cast<char>(c)) + "x");
  names.push_back("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  // C1 controls, the line and paragraph separators and ill-formed UTF-8 pass
  // unchanged in both.
  names.push_back("\xc2\x85\xe2\x80\xa8\xe2\x80\xa9");
  names.push_back("\xff\xc0\xaf\xed\xa0\x80");
  for (const std::string& name : names) {
    hw::HwCodecConfig config;
    config.ram_encode.push_back(
        {name, std::nullopt, hw::CodecKind::H264, 0, hw::HwDeviceType::AV_HWDEVICE_TYPE_NONE});
    wyt_common::Bytes quoted;
    wyt_common::codec::json_write_string(name, quoted);
    std::string want =
        "{\"signature\":0,\"ram_encode\":[{\"name\":" + std::string(quoted.begin(), quoted.end()) +
        ",\"format\":\"H264\",\"priority\":0,\"hwdevice\":\"AV_HWDEVICE_TYPE_NONE\"}],\"ram_"
        "decode\":[]}";
    EXPECT_EQ(hw::json_write_hwcodec_config(config), want) << static_cast<int>(name[0]);
  }
}

}  // namespace
}  // namespace libtessarel::ipc

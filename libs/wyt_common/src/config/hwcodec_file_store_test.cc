// The generic file store as the hardware-codec check uses it: one record with
// a `config` text of pretty-printed JSON under the suffix "_hwcodec".
#include <gtest/gtest.h>

#include "libs/wyt_common/src/config/config_file.h"
#include "libs/wyt_common/src/testing/config_store_fixture.h"

namespace wyt_common::config {
namespace {

struct CodecFile {
  std::string config;
};

TomlTable codec_file_to_toml(const CodecFile& f) {
  return {{"config", TomlValue::of_string(f.config)}};
}

using HwcodecFileStore = testing::StoreTest;

TEST_F(HwcodecFileStore, WritesTheRecordBesideTheConfigurationFiles) {
  const std::string json = "{\n  \"signature\": 7,\n  \"ram_encode\": []\n}";
  ASSERT_TRUE(store_config_file<CodecFile>("_hwcodec", CodecFile{json}, codec_file_to_toml));
  const std::string path = config_path("_hwcodec");
  EXPECT_EQ(read_file(path), "config = '''\n" + json + "'''\n");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(list_dir(config_dir()), std::vector<std::string>{"PelVarin Remote_hwcodec.toml"});
}

TEST_F(HwcodecFileStore, FailureIsLoggedWithTheSuffix) {
  // A directory where the file should be: the rename fails.
  std::filesystem::create_directories(config_path("_hwcodec") + "/x");
  EXPECT_FALSE(store_config_file<CodecFile>("_hwcodec", CodecFile{"{}"}, codec_file_to_toml));
  EXPECT_EQ(messages_at(log::Level::Error),
            std::vector<std::string>{
                "Failed to store _hwcodec config: Failed to write configuration file"});
}

}  // namespace
}  // namespace wyt_common::config

// LOCAL_CONFIG is created once per process; ctest runs every test in a process
// of its own. The settings maps are filled before anything else runs.
#include "libs/wyt_common/src/config/local_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "libs/wyt_common/src/config/config.h"
#include "libs/wyt_common/src/config/option_layers.h"
#include "libs/wyt_common/src/testing/config_store_fixture.h"

namespace wyt_common::config {
namespace {

class LocalOptions : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    OVERRIDE_LOCAL_SETTINGS().write([](OptionMap& m) { m["locked"] = "over"; });
    DEFAULT_LOCAL_SETTINGS().write([](OptionMap& m) {
      m["theme"] = "dark";
      m["lang"] = "fr";
      m["locked"] = "def";
    });
  }
  std::string file() const { return config_path("_local"); }
};

// While the file cannot be opened for want of descriptors no record is made,
// so none made from defaults is stored over it later; the next use reads it.
TEST_F(LocalOptions, NoRecordIsMadeWhileTheFileCannotBeOpened) {
  WYT_SKIP_IN_VPTR_CHECKED_BUILD();
  write_file(file(), "remote_id = 'r'\n\n[options]\ntheme = 'light'\n");
  bool refused = false;
  {
    testing::NoFreeDescriptors none;
    ASSERT_TRUE(none.full());
    refused = !try_LOCAL_CONFIG().ok();
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(get_local_option("theme"), "light");
  set_local_option("x", "1");
  EXPECT_EQ(list_dir(config_dir()), std::vector<std::string>{"PelVarin Remote_local.toml"});
  EXPECT_EQ(load_local_config().remote_id, "r");
}

TEST_F(LocalOptions, LookupLayersAndStoringRules) {
  RwLocked<OptionMap> over(OptionMap{{"o", "1"}, {"e", ""}});
  RwLocked<OptionMap> def(OptionMap{{"o", "3"}, {"s", "3"}, {"d", "3"}, {"x", "v"}});
  OptionMap stored{{"o", "2"}, {"s", ""}};
  EXPECT_EQ(lookup_option(over, stored, def, "o"), "1");
  EXPECT_EQ(lookup_option(over, stored, def, "e"), "");
  EXPECT_EQ(lookup_option(over, stored, def, "s"), "");  // a stored "" hides the default
  EXPECT_EQ(lookup_option(over, stored, def, "d"), "3");
  EXPECT_EQ(lookup_option(over, stored, def, "none"), std::nullopt);
  EXPECT_FALSE(option_storable(over, "o", def, "anything"));
  EXPECT_FALSE(option_storable(over, "x", def, "v"));
  EXPECT_TRUE(option_storable(over, "x", def, "w"));
  EXPECT_TRUE(option_storable(over, "new", def, ""));
}

TEST_F(LocalOptions, SetAndGetFollowTheLayers) {
  EXPECT_EQ(get_local_option("theme"), "dark");
  set_local_option("theme", "light");
  EXPECT_EQ(get_local_option("theme"), "light");
  EXPECT_EQ(read_file(file()),
            "remote_id = ''\nkb_layout_type = ''\nsize = [\n    0,\n    0,\n    0,\n    0,\n]\n"
            "fav = []\n\n[options]\ntheme = 'light'\n\n[ui_flutter]\n");
  EXPECT_EQ(mode_of(file()), 0600u);

  // Equal to the default: the stored entry goes, the default shows again.
  set_local_option("theme", "dark");
  EXPECT_EQ(get_local_option("theme"), "dark");
  EXPECT_EQ(LOCAL_CONFIG().copy().options.count("theme"), 0u);

  // Overridden: never stored.
  set_local_option("locked", "mine");
  EXPECT_EQ(get_local_option("locked"), "over");
  EXPECT_EQ(LOCAL_CONFIG().copy().options.count("locked"), 0u);
}

TEST_F(LocalOptions, WritesOnlyOnChangeButLangDefaultAlways) {
  set_local_option("k", "v");
  auto before = file_id(file());
  set_local_option("k", "v");       // unchanged
  set_local_option("absent", "");   // nothing to remove
  set_local_option("locked", "x");  // overridden, nothing stored
  EXPECT_EQ(file_id(file()), before);

  set_local_option("k", "");
  EXPECT_NE(file_id(file()), before);
  EXPECT_EQ(get_local_option("k"), "");

  set_local_option("lang", "default");
  auto first = file_id(file());
  EXPECT_EQ(get_local_option("lang"), "");  // hides the default "fr"
  set_local_option("lang", "default");
  EXPECT_NE(file_id(file()), first);  // written again although nothing changed
  EXPECT_NE(read_file(file()).find("\n[options]\nlang = ''\n"), std::string::npos);
}

TEST_F(LocalOptions, OtherFieldsAreWrittenBackUnchanged) {
  write_file(file(),
             "remote_id = 'r'\nkb_layout_type = 'ISO'\nsize = [1, 2, 3]\nfav = ['a', 'b']\n"
             "extra = 1\n[options]\nx = 'y'\n[ui_flutter]\nw = 'h'\n");
  EXPECT_EQ(get_local_option("x"), "y");
  set_local_option("x", "z");
  EXPECT_EQ(read_file(file()),
            "remote_id = 'r'\nkb_layout_type = 'ISO'\nsize = [\n    0,\n    0,\n    0,\n    0,\n]\n"
            "fav = [\n    'a',\n    'b',\n]\n\n[options]\nx = 'z'\n\n[ui_flutter]\nw = 'h'\n");
}

TEST_F(LocalOptions, StoreFailureIsLoggedWithTheSuffix) {
  write_file(config_dir(), "not a directory");
  EXPECT_FALSE(try_LOCAL_CONFIG().ok());
  ASSERT_EQ(::unlink(config_dir().c_str()), 0);
  EXPECT_EQ(get_local_option("k"), "");
  write_file(config_dir(), "not a directory");
  set_local_option("k", "v");
  EXPECT_EQ(get_local_option("k"), "v");
  EXPECT_TRUE(log_.contains("Failed to store _local config: Failed to create directory"));
}

}  // namespace
}  // namespace wyt_common::config

/*
 * Checks how configuration, log and IPC paths are built from HOME, the application name and the
 * organisation, how ".toml" is appended, and which IPC postfixes are protected. The path tests
 * only compare strings: a fixture sets a fake HOME before each test and puts the application name
 * back after it, because both belong to the whole process. A test that wants another home or name
 * must set it before it asks for a path.
 */
#include "libs/wyt_common/src/config/config.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace wyt_common::config {
namespace {

// Only paths are computed here; nothing below the fake home is ever created.
constexpr const char* kHome = "/Users/u";

class ConfigPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    // Overwrites on each run, so a HOME that an earlier test changed or unset does not reach the
    // next one.
    setenv("HOME", kHome, 1);
    // The name outlives a test; without this copy, written back in TearDown, a later test could
    // still see "Other".
    saved_app_name_ = APP_NAME().copy();
  }
  void TearDown() override {
    APP_NAME().write([&](std::string& v) { v = saved_app_name_; });
  }
  static void set_app_name(std::string name) {
    APP_NAME().write([&](std::string& v) { v = std::move(name); });
  }
  std::string saved_app_name_;
};

TEST_F(ConfigPaths, InitialValuesGiveTheDocumentedLocations) {
  EXPECT_EQ(APP_NAME().copy(), "PelVarin Remote");
  EXPECT_EQ(ORG().copy(), "com.pelvarin");
  // The space in the name becomes '-' in the folder but stays in the file name.
  const std::string dir = "/Users/u/Library/Preferences/com.pelvarin.PelVarin-Remote";
  struct Case {
    std::string got;
    std::string want;
  };
  // The uid matters only for an unprotected postfix: "_uinput_kb" shares "-service" with
  // "_service", while "_service2" gets 501. The largest uid must print unsigned, not as -2.
  const Case cases[] = {
      {config_directory(""), dir + "/"},
      {config_file_path(""), dir + "/PelVarin Remote.toml"},
      {config_file_path("2"), dir + "/PelVarin Remote2.toml"},
      {config_file_path("_local"), dir + "/PelVarin Remote_local.toml"},
      {config_file_path("_hwcodec"), dir + "/PelVarin Remote_hwcodec.toml"},
      {log_directory(), "/Users/u/Library/Logs/PelVarin Remote"},
      {ipc_directory(501, "_service"), "/tmp/PelVarin Remote-service"},
      {ipc_directory(501, ""), "/tmp/PelVarin Remote-501"},
      {ipc_directory(4294967294u, ""), "/tmp/PelVarin Remote-4294967294"},
      {ipc_directory(501, "_uinput_kb"), "/tmp/PelVarin Remote-service"},
      {ipc_directory(501, "_service2"), "/tmp/PelVarin Remote-501"},
      {ipc_socket_path("_service"), "/tmp/PelVarin Remote-service/ipc_service"},
      {ipc_socket_path(""), "/tmp/PelVarin Remote-" + std::to_string(geteuid()) + "/ipc"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST_F(ConfigPaths, ConfigDirectoryJoinsByPathRules) {
  const std::string dir = "/Users/u/Library/Preferences/com.pelvarin.PelVarin-Remote";
  EXPECT_EQ(config_directory("a b"), dir + "/a b");
  // An absolute argument replaces the folder instead of being joined to it.
  EXPECT_EQ(config_directory("/abs/x"), "/abs/x");
  EXPECT_EQ(config_directory("sub/"), dir + "/sub/");
}

TEST_F(ConfigPaths, AppNameWithDotKeepsItInFolderAndFile) {
  set_app_name("My.App");
  EXPECT_EQ(config_file_path(""), "/Users/u/Library/Preferences/com.pelvarin.My.App/My.App.toml");
}

TEST_F(ConfigPaths, EmptyAppNamePutsConfigBesideTheFolder) {
  set_app_name("");
  const std::string dir = "/Users/u/Library/Preferences/com.pelvarin";
  // With neither name nor suffix the file name is empty, so ".toml" lands on the folder's own
  // name; a suffix such as "2" gives a file inside the folder again.
  EXPECT_EQ(config_file_path(""), dir + ".toml");
  EXPECT_EQ(config_file_path("2"), dir + "/2.toml");
  EXPECT_EQ(config_file_path("_local"), dir + "/_local.toml");
  EXPECT_EQ(log_directory(), "/Users/u/Library/Logs/");
  EXPECT_EQ(ipc_directory(501, "_service"), "/tmp/-service");
  EXPECT_EQ(ipc_directory(501, ""), "/tmp/-501");
}

TEST_F(ConfigPaths, ReplacedAppNameMovesEveryLocation) {
  set_app_name("Other");
  EXPECT_EQ(config_file_path("2"), "/Users/u/Library/Preferences/com.pelvarin.Other/Other2.toml");
  EXPECT_EQ(log_directory(), "/Users/u/Library/Logs/Other");
  EXPECT_EQ(ipc_socket_path("_service"), "/tmp/Other-service/ipc_service");
}

TEST_F(ConfigPaths, ApplicationSupportInHomeIsReplacedToo) {
  // The replacement covers the whole path, not just the part added below the home.
  setenv("HOME", "/Volumes/Application Support/u", 1);
  EXPECT_EQ(config_directory(""),
            "/Volumes/Preferences/u/Library/Preferences/com.pelvarin.PelVarin-Remote/");
}

TEST_F(ConfigPaths, HomeThatIsNotTextKeepsApplicationSupport) {
  // The byte 0xff occurs in no UTF-8 text; such a path comes back without the replacement.
  setenv("HOME", "/home/\xff", 1);
  EXPECT_EQ(config_directory(""),
            "/home/\xff/Library/Application Support/com.pelvarin.PelVarin-Remote/");
  EXPECT_EQ(
      config_file_path(""),
      "/home/\xff/Library/Application Support/com.pelvarin.PelVarin-Remote/PelVarin Remote.toml");
}

TEST_F(ConfigPaths, EmptyHomeFallsBackToPasswordDatabase) {
  passwd* pw = getpwuid(getuid());
  if (pw == nullptr || pw->pw_dir == nullptr || *pw->pw_dir == '\0')
    GTEST_SKIP() << "no passwd home";
  // Copied at once, since getpwuid returns storage that a later lookup may overwrite.
  const std::string pw_home = pw->pw_dir;
  setenv("HOME", "", 1);
  EXPECT_EQ(log_directory(), pw_home + "/Library/Logs/PelVarin Remote");
  EXPECT_EQ(config_file_path("").rfind(pw_home + "/Library/Preferences/", 0), 0u);
}

TEST_F(ConfigPaths, NoHomeGivesEmptyPaths) {
  // A real uid without a password entry, and no HOME: there is no home at all.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change the real uid";
  unsetenv("HOME");
  // Only the real uid changes. The effective and saved uids stay 0, which lets the second call
  // restore it.
  ASSERT_EQ(setresuid(54321, 0, 0), 0);
  const std::string cfg = config_file_path("");
  const std::string cfg2 = config_file_path("2");
  const std::string logs = log_directory();
  const std::string dir = config_directory("x");
  ASSERT_EQ(setresuid(0, 0, 0), 0);
  EXPECT_EQ(cfg, "");
  EXPECT_EQ(cfg2, "");
  EXPECT_EQ(logs, "");
  EXPECT_EQ(dir, "");
}

TEST(WithTomlExtension, AlwaysAppendsToTheFileName) {
  struct Case {
    const char* in;
    const char* out;
  };
  // An existing ".toml" is kept and a second one added, and a trailing slash is dropped first.
  // Paths that end in no file name ("", "/", "." and "..") come back unchanged.
  const Case cases[] = {
      {"a", "a.toml"},
      {"a.b", "a.b.toml"},
      {".hidden", ".hidden.toml"},
      {"d/x.toml", "d/x.toml.toml"},
      {"d/x/", "d/x.toml"},
      {"", ""},
      {"/", "/"},
      {"d/.", "d/."},
      {"d/..", "d/.."},
      {"..", ".."},
      {"/a b/c d", "/a b/c d.toml"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_toml_extension(c.in), c.out) << c.in;
}

TEST(IpcPostfix, ProtectedOnlyForServiceAndUinputPrefix) {
  struct Case {
    const char* postfix;
    bool is_protected;
  };
  // "_service" must match exactly and in case; "_uinput_" is a prefix whose last underscore
  // counts.
  const Case cases[] = {
      {"_service", true},   {"_uinput_", true}, {"_uinput_x", true}, {"_uinput", false},
      {"_service2", false}, {"", false},        {"_SERVICE", false}, {"x_service", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_protected_ipc_postfix(c.postfix), c.is_protected) << c.postfix;
}

TEST(SettingsMaps, StartEmptyAndAreDistinct) {
  RwLocked<OptionMap>* maps[] = {&OVERRIDE_SETTINGS(),         &DEFAULT_SETTINGS(),
                                 &OVERRIDE_LOCAL_SETTINGS(),   &DEFAULT_LOCAL_SETTINGS(),
                                 &OVERRIDE_DISPLAY_SETTINGS(), &DEFAULT_DISPLAY_SETTINGS(),
                                 &BUILTIN_SETTINGS(),          &PRESET_SETTINGS()};
  for (size_t i = 0; i < std::size(maps); ++i) {
    EXPECT_TRUE(maps[i]->copy().empty());
    // Starting at i + 1 compares each pair once, 28 pairs for the eight maps.
    for (size_t j = i + 1; j < std::size(maps); ++j) EXPECT_NE(maps[i], maps[j]);
  }
}

}  // namespace
}  // namespace wyt_common::config

// custom.txt found next to an executable, applied to APP_NAME and the eight
// settings maps. Each test runs in its own process, so the process-wide maps
// start empty.
#include "libs/wyt_common/src/config/custom_client_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "libs/wyt_common/src/config/config.h"
#include "libs/wyt_common/src/log/log.h"
#include "libs/wyt_common/src/testing/custom_config_signer.h"
#include "libs/wyt_common/src/testing/process_config.h"

namespace wyt_common::config {
namespace {

namespace cfg = wyt_common::config;
using cfg::OptionMap;
using testing::test_signing_key;

// Builds a temporary tree shaped like an application bundle, with HOME inside it. Tests write
// custom.txt into Resources and load it through the path of an executable in MacOS that is never
// created, so the lookup works from the path alone.
class CustomClientConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template must be a writable array, and
    // root_ is taken from it only afterwards.
    char tmpl[] = "/tmp/custom-config-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    wyt_common::testing::reset_process_config();
    std::filesystem::create_directories(root_ / "App/Contents/MacOS");
    std::filesystem::create_directories(root_ / "App/Contents/Resources");
  }
  void TearDown() override {
    std::filesystem::remove_all(root_);
    // What an accepted file applied stays otherwise for the rest of the process.
    wyt_common::testing::reset_process_config();
  }

  std::string exe() const { return (root_ / "App/Contents/MacOS/service").string(); }
  std::filesystem::path custom_txt() const { return root_ / "App/Contents/Resources/custom.txt"; }
  // The temporary stream is closed at the end of the statement, so the whole text is on disk
  // before a following load(). Writing again replaces the earlier content.
  void write_custom_txt(const std::string& text) const {
    std::ofstream(custom_txt(), std::ios::binary) << text;
  }
  // Verifies with the public half of key_, so whatever key_.sign produced passes the signature
  // check.
  void load() const { load_custom_client_config_at(exe(), key_.public_key_base64()); }

  // True only while the name is the default and all eight maps are empty. It looks at process-wide
  // state, so it says something about a load only if nothing was applied before it.
  static bool nothing_applied() {
    return cfg::APP_NAME().copy() == "PelVarin Remote" && cfg::OVERRIDE_SETTINGS().copy().empty() &&
           cfg::DEFAULT_SETTINGS().copy().empty() &&
           cfg::OVERRIDE_LOCAL_SETTINGS().copy().empty() &&
           cfg::DEFAULT_LOCAL_SETTINGS().copy().empty() &&
           cfg::OVERRIDE_DISPLAY_SETTINGS().copy().empty() &&
           cfg::DEFAULT_DISPLAY_SETTINGS().copy().empty() &&
           cfg::BUILTIN_SETTINGS().copy().empty() && cfg::PRESET_SETTINGS().copy().empty();
  }

  std::filesystem::path root_;
  testing::TestSigningKey key_ = test_signing_key();
};

// Covers four ways of finding no file: nothing there, a directory of that name, an empty
// executable path, and a root path with no directory above it. None of them may log, since running
// without the file is the normal case.
TEST_F(CustomClientConfigTest, NoFileMeansNoCustomisationAndNoMessage) {
  wyt_common::log::CaptureLogger capture;
  load();
  std::filesystem::create_directory(custom_txt());  // a directory is not a file either
  load();
  load_custom_client_config_at("", key_.public_key_base64());
  load_custom_client_config_at("/", key_.public_key_base64());
  EXPECT_TRUE(capture.entries().empty());
  EXPECT_TRUE(nothing_applied());
}

TEST_F(CustomClientConfigTest, AcceptedFileRenamesTheApplicationAndMovesItsPaths) {
  // Blanks and the line end around the text must be trimmed before decoding, because the Base64
  // step refuses a line break.
  write_custom_txt("  " + key_.sign(R"({"app-name":"Acme"})") + "\r\n");
  wyt_common::log::CaptureLogger capture;
  load();
  EXPECT_TRUE(capture.entries().empty());
  EXPECT_EQ(cfg::APP_NAME().copy(), "Acme");
  const std::string home = (root_ / "home").string();
  // The name is used for both the directory and the file, and the suffix goes between the name and
  // ".toml": "2" gives Acme2.toml.
  EXPECT_EQ(cfg::config_file_path(""), home + "/Library/Preferences/com.pelvarin.Acme/Acme.toml");
  EXPECT_EQ(cfg::config_file_path("2"), home + "/Library/Preferences/com.pelvarin.Acme/Acme2.toml");
  EXPECT_EQ(cfg::log_directory(), home + "/Library/Logs/Acme");
  // With the "_service" suffix the user id 501 does not appear in the path.
  EXPECT_EQ(cfg::ipc_directory(501, "_service"), "/tmp/Acme-service");
}

TEST_F(CustomClientConfigTest, FileReachedThroughALinkIsRead) {
  // The target lies outside the bundle, so the text can only be reached by following the link.
  const auto real = root_ / "elsewhere.txt";
  std::ofstream(real) << key_.sign(R"({"app-name":"Linked"})");
  std::filesystem::create_symlink(real, custom_txt());
  load();
  EXPECT_EQ(cfg::APP_NAME().copy(), "Linked");
}

TEST_F(CustomClientConfigTest, RejectedFilesChangeNothingAndLogTheirReason) {
  const std::string good =
      key_.sign(R"({"app-name":"Acme","override-settings":{"hide-tray":"Y"}})");
  std::string flipped = good;
  // Picks a letter that surely differs yet belongs to the Base64 alphabet, so decoding succeeds
  // and the signature check has to refuse.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  std::string in_lines = good;
  in_lines.insert(40, "\n");
  struct Case {
    const char* name;
    std::string file;
    const char* message;
  };
  // The first case is refused while the file is read, before any decoding, and so has a message of
  // its own. The others fail in the later steps.
  const Case cases[] = {
      {"not utf-8", "\xFF" + good, "Failed to read custom client config"},
      {"base64 in lines", in_lines, "Failed to decode custom client config"},
      {"changed after signing", flipped, "Failed to dec custom client config"},
      {"signed by another key", test_signing_key(7).sign(R"({"app-name":"Acme"})"),
       "Failed to dec custom client config"},
      {"array", key_.sign(R"([{"app-name":"Acme"}])"), "Failed to parse custom client config"},
      {"trailing characters", key_.sign(R"({"app-name":"Acme"}x)"),
       "Failed to parse custom client config"},
      {"byte-order mark", key_.sign("\xEF\xBB\xBF{\"app-name\":\"Acme\"}"),
       "Failed to parse custom client config"},
  };
  for (const auto& c : cases) {
    write_custom_txt(c.file);
    // A new capture for each case makes the count of one entry apply to this load alone.
    wyt_common::log::CaptureLogger capture;
    load();
    auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 1u) << c.name;
    EXPECT_EQ(entries[0].level, wyt_common::log::Level::Error) << c.name;
    EXPECT_EQ(entries[0].target, "libtessarel::common") << c.name;
    EXPECT_EQ(entries[0].message, c.message) << c.name;
    EXPECT_TRUE(entries[0].file.starts_with("libs/wyt_common/src/config/")) << entries[0].file;
    // Checked inside the loop, so a case that applied something is named by its own failure and
    // not by a later one.
    EXPECT_TRUE(nothing_applied()) << c.name;
  }
  // A key that is not Base64 of 32 bytes refuses every file.
  write_custom_txt(good);
  wyt_common::log::CaptureLogger capture;
  // The file is correctly signed, so only the key can be at fault: four Base64 characters without
  // padding decode to three bytes, not 32.
  load_custom_client_config_at(exe(), "AAAA");
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{"Failed to parse public key of custom client"});
  EXPECT_TRUE(nothing_applied());
}

TEST_F(CustomClientConfigTest, FillsTheEightMapsFromBothSidesAndTheTopLevel) {
  // The unknown "x_y" reaches the default side's three maps and the built-in map in both
  // spellings. "hide-tray" is given on both sides to show the order in which they are applied, and
  // "number" and "nothing" have types that are ignored.
  write_custom_txt(key_.sign(R"({
    "app-name": 7,
    "default-settings": {
      "view-only": "Y", "theme": "dark", "enable-audio": "N", "hide-tray": "N",
      "touch-mode": "Y", "x_y": "1", "enable-keyboard": true
    },
    "override-settings": {
      "show-remote-cursor": "Y", "lang": "de", "enable-audio": "Y", "hide-tray": "Y",
      "proxy-url": "10.0.0.5:1080"
    },
    "password": "preset", "salt": "s", "number": 5, "nothing": null
  })"));
  load();
  EXPECT_EQ(cfg::APP_NAME().copy(), "PelVarin Remote");  // a non-string name is dropped
  EXPECT_EQ(cfg::DEFAULT_DISPLAY_SETTINGS().copy(),
            (OptionMap{{"view_only", "Y"}, {"touch-mode", "Y"}, {"x_y", "1"}, {"x-y", "1"}}));
  EXPECT_EQ(cfg::DEFAULT_LOCAL_SETTINGS().copy(),
            (OptionMap{{"theme", "dark"}, {"x_y", "1"}, {"x-y", "1"}}));
  EXPECT_EQ(cfg::DEFAULT_SETTINGS().copy(),
            (OptionMap{{"enable-audio", "N"}, {"x_y", "1"}, {"x-y", "1"}}));
  // The written form "show-remote-cursor" is stored under its canonical key with underscores.
  EXPECT_EQ(cfg::OVERRIDE_DISPLAY_SETTINGS().copy(), (OptionMap{{"show_remote_cursor", "Y"}}));
  EXPECT_EQ(cfg::OVERRIDE_LOCAL_SETTINGS().copy(), (OptionMap{{"lang", "de"}}));
  // Each side fills only its own maps, so "enable-audio" is "Y" here while the default map keeps
  // "N".
  EXPECT_EQ(cfg::OVERRIDE_SETTINGS().copy(),
            (OptionMap{{"enable-audio", "Y"}, {"proxy-url", "10.0.0.5:1080"}}));
  // Both sides write the built-in map; the override side comes second and wins.
  EXPECT_EQ(cfg::BUILTIN_SETTINGS().copy(),
            (OptionMap{{"hide-tray", "Y"}, {"x_y", "1"}, {"x-y", "1"}}));
  // Only string entries of the top level arrive here; the name and the two settings objects are
  // handled apart.
  EXPECT_EQ(cfg::PRESET_SETTINGS().copy(), (OptionMap{{"password", "preset"}, {"salt", "s"}}));
}

TEST_F(CustomClientConfigTest, EmptyNameIsAcceptedAndSettingsOfTheWrongTypeReachNothing) {
  // An empty string is still a string and replaces the name. "default-settings" is a string too,
  // yet it must not fall through into PRESET_SETTINGS, as the last check shows.
  write_custom_txt(key_.sign(R"({"app-name":"","default-settings":"x","override-settings":[1]})"));
  load();
  EXPECT_EQ(cfg::APP_NAME().copy(), "");
  EXPECT_TRUE(cfg::DEFAULT_SETTINGS().copy().empty());
  EXPECT_TRUE(cfg::BUILTIN_SETTINGS().copy().empty());
  EXPECT_TRUE(cfg::PRESET_SETTINGS().copy().empty());
}

// No build trusts the test key: with the build-time key a file signed by it is
// refused (for want of any key, or by its signature).
TEST_F(CustomClientConfigTest, BuildTimeKeyDoesNotTrustTheTestKey) {
  wyt_common::log::CaptureLogger capture;
  // Passes the text directly, without a file, to the form that takes no key and so uses the
  // build-time one.
  read_custom_client_config(key_.sign(R"({"app-name":"Acme"})"));
  const auto messages = capture.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], CUSTOM_CONFIG_PUBLIC_KEY.empty()
                             ? "Failed to parse public key of custom client"
                             : "Failed to dec custom client config");
  EXPECT_TRUE(nothing_applied());
}

}  // namespace
}  // namespace wyt_common::config

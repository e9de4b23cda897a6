// The rules of the configuration services that need no stored record: option
// layers, proxy description, rendezvous list rules, salts and preset passwords.
#include <gtest/gtest.h>

#include <set>

#include "libs/wyt_common/src/base/base64.h"
#include "libs/wyt_common/src/config/config.h"
#include "libs/wyt_common/src/config/config_options.h"
#include "libs/wyt_common/src/config/password_security.h"
#include "libs/wyt_common/src/config/permanent_password.h"
#include "libs/wyt_common/src/config/proxy_settings.h"
#include "libs/wyt_common/src/config/rendezvous_choice.h"
#include "libs/wyt_common/src/testing/process_config.h"

namespace wyt_common::config {
namespace {

// The settings maps these rules read are process-wide: each test starts and
// ends with them as a fresh process has them.
class ProcessSettings : public ::testing::Test {
 protected:
  // The RendezvousRules suite below uses plain TEST instead, since its functions get their whole
  // input as arguments.
  void SetUp() override { wyt_common::testing::reset_process_config(); }
  void TearDown() override { wyt_common::testing::reset_process_config(); }
};
using OptionLayers = ProcessSettings;
using ProxySettings = ProcessSettings;
using PermanentPasswordRules = ProcessSettings;

// All three layers are local objects handed to lookup_option, so the process-wide maps play no
// part. The result is optional: "absent" is in no layer and gives nullopt, which a caller can tell
// from the present but empty values of "hidden" and "empty-o".
TEST_F(OptionLayers, OverrideThenStoredThenDefault) {
  RwLocked<OptionMap> override_map(OptionMap{{"o", "over"}, {"both", "over"}, {"empty-o", ""}});
  RwLocked<OptionMap> default_map(OptionMap{
      {"d", "def"}, {"both", "def"}, {"s", "def"}, {"empty-o", "def"}, {"hidden", "def"}});
  const OptionMap stored{{"s", "stored"}, {"both", "stored"}, {"hidden", ""}};
  struct Case {
    const char* key;
    std::optional<std::string> value;
  };
  // "both" sits in all three layers and pins the top of the order; "s" drops the override and "d"
  // drops the stored value as well.
  const Case cases[] = {
      {"o", "over"},
      {"both", "over"},
      {"s", "stored"},
      {"d", "def"},
      {"hidden", ""},   // a stored empty value hides the default
      {"empty-o", ""},  // a present override wins even when empty
      {"absent", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lookup_option(override_map, stored, default_map, c.key), c.value) << c.key;
  }
}

TEST_F(OptionLayers, StorableUnlessOverriddenOrEqualToTheDefault) {
  RwLocked<OptionMap> override_map(OptionMap{{"o", "x"}});
  RwLocked<OptionMap> default_map(OptionMap{{"d", "def"}, {"e", ""}});
  EXPECT_FALSE(option_storable(override_map, "o", default_map, "x"));
  // An override blocks its key whatever the value: "other" differs from the imposed "x" and is
  // refused just the same.
  EXPECT_FALSE(option_storable(override_map, "o", default_map, "other"));
  EXPECT_FALSE(option_storable(override_map, "d", default_map, "def"));
  // The comparison with the default is case-sensitive, so "Def" counts as a change from "def".
  EXPECT_TRUE(option_storable(override_map, "d", default_map, "Def"));
  // An empty value is storable as long as the key has no default. "e" below has an empty default,
  // so there the same value is refused as equal.
  EXPECT_TRUE(option_storable(override_map, "free", default_map, ""));
  EXPECT_FALSE(option_storable(override_map, "e", default_map, ""));
}

TEST_F(OptionLayers, SettingEqualsDefaultNeedsThePresentKey) {
  DEFAULT_SETTINGS().write([](OptionMap& m) { m = {{"a", "1"}, {"empty", ""}}; });
  EXPECT_TRUE(setting_equals_default("a", "1"));
  EXPECT_FALSE(setting_equals_default("a", "2"));
  EXPECT_TRUE(setting_equals_default("empty", ""));
  // A comparison that read a missing key as an empty string would wrongly return true here.
  EXPECT_FALSE(setting_equals_default("absent", ""));
}

TEST_F(ProxySettings, AMapDescribesAProxyOnlyWithProxyUrl) {
  EXPECT_EQ(socks_from_settings({}), std::nullopt);
  EXPECT_EQ(socks_from_settings({{"proxy-username", "u"}, {"proxy-password", "p"}}), std::nullopt);
  // With the address present, missing credentials become empty strings instead of voiding the
  // proxy.
  EXPECT_EQ(socks_from_settings({{"proxy-url", "10.0.0.5:1080"}}),
            (Socks5Server{"10.0.0.5:1080", "", ""}));
  // The presence of "proxy-url" decides, not its content: an empty address still yields a server
  // that carries the credentials.
  EXPECT_EQ(
      socks_from_settings({{"proxy-url", ""}, {"proxy-username", "u"}, {"proxy-password", "p"}}),
      (Socks5Server{"", "u", "p"}));
}

TEST_F(ProxySettings, UnlockPinDisabledOnlyByExactlyY) {
  // A missing key leaves the PIN enabled.
  EXPECT_FALSE(unlock_pin_disabled());
  for (const char* v : {"y", "Yes", "", "N"}) {
    BUILTIN_SETTINGS().write([&](OptionMap& m) { m["disable-unlock-pin"] = v; });
    EXPECT_FALSE(unlock_pin_disabled()) << v;
  }
  BUILTIN_SETTINGS().write([](OptionMap& m) { m["disable-unlock-pin"] = "Y"; });
  EXPECT_TRUE(unlock_pin_disabled());
}

TEST(RendezvousRules, PortIsAddedOnlyWithoutAnyColon) {
  EXPECT_EQ(with_default_rendezvous_port("10.0.0.1"), "10.0.0.1:21116");
  EXPECT_EQ(with_default_rendezvous_port("10.0.0.2:21117"), "10.0.0.2:21117");
  // Any colon counts as a port already given, so a bare IPv6 address stays as it is and gets no
  // default port.
  EXPECT_EQ(with_default_rendezvous_port("::1"), "::1");
  EXPECT_EQ(with_default_rendezvous_port("host"), "host:21116");
}

TEST(RendezvousRules, ListKeepsDottedPiecesUntrimmed) {
  using V = std::vector<std::string>;
  // The text is cut at commas and a piece is kept only if it holds a dot: "c" and the empty piece
  // fall out.
  EXPECT_EQ(split_rendezvous_servers("a.b,c,,d.e"), (V{"a.b", "d.e"}));
  // Neither the leading space nor the second "a.b" is removed, so callers must expect blanks and
  // duplicates.
  EXPECT_EQ(split_rendezvous_servers("a.b, d.e,a.b"), (V{"a.b", " d.e", "a.b"}));
  EXPECT_EQ(split_rendezvous_servers("c,d"), V{});
  EXPECT_EQ(split_rendezvous_servers(""), V{});
  EXPECT_EQ(split_rendezvous_servers("."), V{"."});
}

TEST(RendezvousRules, BestIsTheSmallestPositiveLatencyFirstAmongEquals) {
  EXPECT_EQ(best_rendezvous_server({}), "");
  EXPECT_EQ(best_rendezvous_server({{"A", 300}, {"B", 200}, {"C", -1}}), "B");
  // Zero is refused like a negative value, and with no candidate left the result is the empty
  // string.
  EXPECT_EQ(best_rendezvous_server({{"A", 0}, {"B", -1}}), "");
  EXPECT_EQ(best_rendezvous_server({{"A", 200}, {"B", 200}}), "A");
  // The largest int64_t is never chosen, so a minimum search may start from it and accept only
  // strictly smaller values.
  EXPECT_EQ(best_rendezvous_server({{"A", std::numeric_limits<int64_t>::max()}}), "");
}

TEST_F(PermanentPasswordRules, RandomStringDrawsFromTheTable) {
  const std::string salt = random_string(kSaltLength, kPasswordAlphabet);
  EXPECT_EQ(salt.size(), 32u);
  for (char c : salt) EXPECT_NE(kPasswordAlphabet.find(c), std::string_view::npos) << c;
  // Two equal draws of 32 characters are too unlikely to matter, so equality here means the
  // generator repeats itself.
  EXPECT_NE(random_string(kSaltLength, kPasswordAlphabet), salt);
  std::set<char> seen;
  // With 2000 draws from two characters, missing one by chance is practically impossible. The
  // exact set thus shows that both ends of the table are reachable and nothing outside it is.
  for (char c : random_string(2000, "01")) seen.insert(c);
  EXPECT_EQ(seen, (std::set<char>{'0', '1'}));
  EXPECT_EQ(random_string(1, "x"), "x");
}

// Builds the salted preset form: "00" followed by the base64 text of the salted hash.
std::string digest_preset(std::string_view password, std::string_view salt) {
  auto d = password_security::hash_password_with_salt(password, salt);
  return "00" + base64_encode(ByteView(d.data(), d.size()));
}

TEST_F(PermanentPasswordRules, PresetMatchIsPlainWithoutSaltAndByDigestWithOne) {
  EXPECT_TRUE(matches_preset_password("secret", "secret", ""));
  EXPECT_FALSE(matches_preset_password("secre", "secret", ""));
  // An empty input does not match an empty preset, so an unset preset password lets nobody in.
  EXPECT_FALSE(matches_preset_password("", "", ""));
  const std::string preset = digest_preset("secret", "pepper");
  EXPECT_TRUE(matches_preset_password("secret", preset, "pepper"));
  EXPECT_FALSE(matches_preset_password("secret", preset, "salt"));
  // With a salt the input is hashed before the comparison, so presenting the stored text itself
  // fails.
  EXPECT_FALSE(matches_preset_password(preset, preset, "pepper"));
  EXPECT_FALSE(matches_preset_password("secret", "secret", "pepper"));  // not a digest form
  // The digest is the right one, but only the "00" prefix marks it as a preset digest.
  EXPECT_FALSE(matches_preset_password("secret", "01" + preset.substr(2), "pepper"));
}

TEST_F(PermanentPasswordRules, PresetUsability) {
  struct Case {
    const char* password;
    std::string salt;
    bool usable;
  };
  // This string must outlive the table, because one row keeps only a pointer to its characters.
  const std::string digest = digest_preset("pw", "s");
  // A salt demands the digest form, so "plain" is usable alone but not with "s". "00" has no
  // payload, and "AAAA" decodes to just three bytes, which is no digest.
  const Case cases[] = {
      {"", "", false},
      {"", "s", false},
      {"plain", "", true},
      {"plain", "s", false},
      {digest.c_str(), "s", true},
      {"00", "s", false},
      {"00AAAA", "s", false},
  };
  for (const auto& c : cases) {
    PRESET_SETTINGS().write([&](OptionMap& m) {
      m = {{"password", c.password}, {"salt", c.salt}};
    });
    EXPECT_EQ(preset_password_usable(), c.usable) << c.password << " / " << c.salt;
  }
  // Without a "password" key the password reads as empty, while the salt is still handed back.
  PRESET_SETTINGS().write([](OptionMap& m) { m = {{"salt", "s"}}; });
  EXPECT_EQ(get_preset_password(), (std::pair<std::string, std::string>("", "s")));
}

TEST_F(PermanentPasswordRules, ChangeDisabledOnlyByExactlyY) {
  // Both a missing key and a lower-case "y" leave changes allowed.
  EXPECT_FALSE(permanent_password_change_disabled());
  BUILTIN_SETTINGS().write([](OptionMap& m) { m["disable-change-permanent-password"] = "y"; });
  EXPECT_FALSE(permanent_password_change_disabled());
  BUILTIN_SETTINGS().write([](OptionMap& m) { m["disable-change-permanent-password"] = "Y"; });
  EXPECT_TRUE(permanent_password_change_disabled());
}

}  // namespace
}  // namespace wyt_common::config

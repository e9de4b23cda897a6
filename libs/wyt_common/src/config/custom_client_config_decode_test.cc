// Decoding and distribution of the custom client configuration, without the
// process-wide maps.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "libs/wyt_common/src/config/custom_client_config.h"
#include "libs/wyt_common/src/testing/alloc_fault.h"
#include "libs/wyt_common/src/testing/custom_config_signer.h"

// The allocation seam is installed once for this binary, in
// trusted_devices_json_test.cc.

namespace wyt_common::config {
namespace {

using testing::test_signing_key;
using wyt_common::config::OptionMap;

// One set collects the keys of all four lists, so a key that fails to insert is a repeat within a
// list or across lists. The exact comparison allows a single repeat: a third "touch-mode" would
// fail as well.
TEST(CustomClientConfigKeys, ListsHaveTheirCountsAndOnlyTouchModeRepeats) {
  std::set<std::string_view> seen;
  std::vector<std::string_view> repeated;
  auto add = [&](auto const& list) {
    for (auto k : list) {
      if (!seen.insert(k).second) repeated.push_back(k);
    }
  };
  add(DISPLAY_SETTING_KEYS);
  add(LOCAL_SETTING_KEYS);
  add(SETTING_KEYS);
  add(BUILTIN_SETTING_KEYS);
  EXPECT_EQ(repeated, std::vector<std::string_view>{"touch-mode"});
  // Keys of these three lists hold no "_", so their written and canonical forms are the same. The
  // display list is left out because it has keys such as "view_only".
  for (auto k : LOCAL_SETTING_KEYS) EXPECT_EQ(k.find('_'), std::string_view::npos) << k;
  for (auto k : SETTING_KEYS) EXPECT_EQ(k.find('_'), std::string_view::npos) << k;
  for (auto k : BUILTIN_SETTING_KEYS) EXPECT_EQ(k.find('_'), std::string_view::npos) << k;
  auto maps = build_custom_setting_key_maps();
  EXPECT_EQ(maps.display.at("view-only"), "view_only");
  // The map is keyed by the written form alone, so a settings object that spells the key
  // "view_only" does not find it here.
  EXPECT_EQ(maps.display.count("view_only"), 0u);
  EXPECT_EQ(maps.local.at("hideAbTagsPanel"), "hideAbTagsPanel");
}

TEST(CustomClientConfigDecode, AcceptsASignedObject) {
  auto key = test_signing_key();
  // The blanks around the braces are part of the signed message, so they reach the JSON step and
  // must be tolerated there.
  auto r = decode_custom_client_config(key.sign(R"( {"app-name":"Acme","a":"1","a":"2"} )"),
                                       key.public_key_base64());
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ((*r)["app-name"].text, std::optional<std::string>("Acme"));
  // A repeated key counts with its last value.
  EXPECT_EQ((*r)["a"].text, std::optional<std::string>("2"));
}

TEST(CustomClientConfigDecode, DeepNestingNeitherCrashesNorFails) {
  auto key = test_signing_key();
  // A parser that recursed once per bracket could run out of stack at 100,000 levels. The array is
  // also a value of an ignored type, so it must leave an entry with neither text nor settings.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto r = decode_custom_client_config(key.sign(R"({"x":)" + deep + "}"), key.public_key_base64());
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r->count("x"), 1u);
  EXPECT_FALSE(r->at("x").text || r->at("x").settings);
}

TEST(CustomClientConfigDecode, RejectsWithTheExactMessage) {
  auto key = test_signing_key();
  auto other = test_signing_key(1);
  const std::string good = key.sign(R"({"app-name":"Acme"})");
  std::string flipped_raw;
  {
    auto raw = key.sign_raw(R"({"app-name":"Acme"})");
    // The bit is changed before encoding, so the text stays well-formed Base64 and the refusal has
    // to come from the signature check.
    raw.back() ^= 1;
    flipped_raw = wyt_common::base64_encode(raw);
  }
  std::string broken_lines = good;
  // Offset 20 lies between two whole groups of four characters, so a decoder that skips line
  // breaks would accept this text; the strict one must not.
  broken_lines.insert(20, "\n");
  struct Case {
    const char* name;
    std::string text;
    std::string public_key;
    const char* message;
  };
  // Each case passes the steps before the one it breaks, so its message identifies that step.
  // Empty text, for instance, is valid Base64 of zero bytes and fails only at the signature. The
  // unpadded case relies on `good` ending in "=": without one, find returns npos and the text
  // would stay whole.
  const Case cases[] = {
      {"not base64", "not base64!", key.public_key_base64(),
       "Failed to decode custom client config"},
      {"base64 in lines", broken_lines, key.public_key_base64(),
       "Failed to decode custom client config"},
      {"unpadded", good.substr(0, good.find('=')), key.public_key_base64(),
       "Failed to decode custom client config"},
      {"empty key", good, "", "Failed to parse public key of custom client"},
      {"short key", good, wyt_common::base64_encode(std::string_view("0123456789")),
       "Failed to parse public key of custom client"},
      {"other key", good, other.public_key_base64(), "Failed to dec custom client config"},
      {"byte changed", flipped_raw, key.public_key_base64(), "Failed to dec custom client config"},
      {"shorter than a signature", wyt_common::base64_encode(std::string_view("abc")),
       key.public_key_base64(), "Failed to dec custom client config"},
      {"empty text", "", key.public_key_base64(), "Failed to dec custom client config"},
      {"array", key.sign(R"(["app-name"])"), key.public_key_base64(),
       "Failed to parse custom client config"},
      {"string", key.sign(R"("x")"), key.public_key_base64(),
       "Failed to parse custom client config"},
      {"trailing text", key.sign(R"({"a":"b"} x)"), key.public_key_base64(),
       "Failed to parse custom client config"},
      {"byte-order mark", key.sign("\xEF\xBB\xBF{\"a\":\"b\"}"), key.public_key_base64(),
       "Failed to parse custom client config"},
      {"no-break space", key.sign("\xC2\xA0{\"a\":\"b\"}"), key.public_key_base64(),
       "Failed to parse custom client config"},
      {"invalid utf-8", key.sign("{\"a\":\"\xFF\"}"), key.public_key_base64(),
       "Failed to parse custom client config"},
      {"empty message", key.sign(""), key.public_key_base64(),
       "Failed to parse custom client config"},
      {"float out of range", key.sign(R"({"a":"b","c":[1e400]})"), key.public_key_base64(),
       "Failed to parse custom client config"},
      {"lone surrogate in an ignored value", key.sign(R"({"a":"b","c":{"d":["\ud800"]}})"),
       key.public_key_base64(), "Failed to parse custom client config"},
      {"raw control character", key.sign("{\"a\":\"\x01\"}"), key.public_key_base64(),
       "Failed to parse custom client config"},
  };
  for (const auto& c : cases) {
    auto r = decode_custom_client_config(c.text, c.public_key);
    // Stops at the first accepted text, as there would be no error to compare.
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
    // A text that does not read is data loss, like every refused stored text.
    if (c.message == std::string_view("Failed to parse custom client config")) {
      EXPECT_EQ(r.error().code, wyt_common::ErrorCode::kDataLoss) << c.name;
    }
  }
}

TEST(CustomClientConfigTrim, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  EXPECT_EQ(trim_unicode_whitespace(" \t\r\nabc\n"), "abc");
  // The literal is split because the "a" would otherwise be read as a further hex digit of the
  // escape before it.
  EXPECT_EQ(trim_unicode_whitespace("\xE3\x80\x80"
                                    "a b\xC2\xA0"),
            "a b");                                                      // U+3000, U+00A0
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\xA8x\xC2\x85"), "x");      // U+2028, U+0085
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // U+200B is not space
  EXPECT_EQ(trim_unicode_whitespace("  "), "");
  // A byte that is not valid UTF-8 is no white space, so it ends the trimming and the blanks
  // inside it stay.
  EXPECT_EQ(trim_unicode_whitespace("\xFF x \xFF"), "\xFF x \xFF");
}

struct Maps {
  OptionMap display, local, general, builtin;
};

// Wraps the fragment as the member "v", because the parser takes only an object at the top while
// the tests also need strings, arrays and null. A parse failure is recorded with EXPECT, since
// ASSERT cannot be used in a function that returns a value.
Maps distribute(const char* json) {
  Maps m;
  auto keys = build_custom_setting_key_maps();
  auto parsed = parse_custom_client_config_json(std::string(R"({"v":)") + json + "}");
  EXPECT_TRUE(parsed.ok()) << json;
  if (!parsed.ok()) return m;
  distribute_custom_settings(parsed->at("v"), keys, m.display, m.local, m.general, m.builtin);
  return m;
}

TEST(CustomClientConfigDistribute, KnownKeysLandInTheirMapUnderTheCanonicalKey) {
  // "touch-mode" stands in two lists but lands in the display map alone. The last two keys carry a
  // boolean and a null and so reach no map.
  auto m = distribute(R"({"view-only":"Y","enable-audio":"N","hide-tray":"Y","theme":"dark",
                          "touch-mode":"Y","enable-keyboard":true,"allow-hostname-as-id":null})");
  // The parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(m.display, (OptionMap{{"view_only", "Y"}, {"touch-mode", "Y"}}));
  EXPECT_EQ(m.local, (OptionMap{{"theme", "dark"}}));
  EXPECT_EQ(m.general, (OptionMap{{"enable-audio", "N"}}));
  EXPECT_EQ(m.builtin, (OptionMap{{"hide-tray", "Y"}}));
}

TEST(CustomClientConfigDistribute, UnknownKeysLandEverywhereInBothForms) {
  auto m = distribute(R"({"view_only":"Y","a-b_c":"1","plain":"2"})");
  // The mixed spelling "a-b_c" is not kept, only its two uniform forms; "plain" has the same text
  // in both forms and gives one entry.
  const OptionMap expected{
      {"view_only", "Y"}, {"view-only", "Y"}, {"a_b_c", "1"}, {"a-b-c", "1"}, {"plain", "2"}};
  EXPECT_EQ(m.display, expected);
  EXPECT_EQ(m.local, expected);
  EXPECT_EQ(m.general, expected);
  EXPECT_EQ(m.builtin, expected);
}

TEST(CustomClientConfigDistribute, EntriesApplyInByteOrderOfTheirKeys) {
  // "view-only" sorts before "view_only", so the latter's value ends in the
  // display map's "view_only".
  auto m = distribute(R"({"view_only":"second","view-only":"first"})");
  EXPECT_EQ(m.display.at("view_only"), "second");
  // The known key "view-only" wrote to the display map only, so both spellings here come from the
  // unknown "view_only".
  EXPECT_EQ(m.local.at("view-only"), "second");
  EXPECT_EQ(m.local.count("view_only"), 1u);
}

TEST(CustomClientConfigDistribute, ARepeatedKeyCountsWithItsLastValue) {
  // The last value counts even when it is unusable: "lang" ends as the number 7 and is dropped,
  // without falling back to "de". "x" goes the other way and ends as a string.
  auto m = distribute(R"({"theme":"dark","theme":"light","lang":"de","lang":7,"x":1,"x":"y"})");
  EXPECT_EQ(m.local, (OptionMap{{"theme", "light"}, {"x", "y"}}));
}

TEST(CustomClientConfigDistribute, NonObjectsChangeNothing) {
  // The array holding an object shows that settings are not searched for inside other values.
  for (const char* v : {R"("x")", "[]", "{}", "null", R"([{"hide-tray":"Y"}])"}) {
    auto m = distribute(v);
    EXPECT_TRUE(m.display.empty() && m.local.empty() && m.general.empty() && m.builtin.empty())
        << v;
  }
}

TEST(CustomClientConfigDecode, ExhaustedMemoryKeepsTheTextAndSaysSoByItsCode) {
  // A value with an escape is decoded apart from the text: 8 MiB of it needs
  // blocks that the test then refuses.
  const std::string text = R"({"app-name":"\n)" + std::string(size_t{8} << 20, 'a') + R"("})";
  // The text is built before the refusal starts, so only the parser's own blocks of the 4 MiB
  // class are affected.
  const auto [got, refused] = wyt_common::testing::read_with_large_allocations_refused(
      size_t{4} << 20, [&] { return parse_custom_client_config_json(text); });
  // Proves that the limit was really met, so the error below is due to memory.
  EXPECT_GT(refused, 0u);
  ASSERT_FALSE(got.ok());
  // The message equals that of malformed text; only the code tells the two apart.
  EXPECT_EQ(got.error().code, wyt_common::ErrorCode::kResourceExhausted);
  EXPECT_EQ(got.error().message, "Failed to parse custom client config");
  // The same text parses once memory is available, so its content was not the cause.
  EXPECT_TRUE(parse_custom_client_config_json(text).ok());
}

}  // namespace
}  // namespace wyt_common::config

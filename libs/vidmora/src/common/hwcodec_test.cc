/*
 * Pins down the text forms of the codec record: compact and indented JSON, the debug rendering
 * used in log lines, and the strict reader that takes JSON back. Records built here are written
 * and compared byte for byte, or read back and compared as values, so writer and reader are held
 * to the same format. The reader is also given malformed, deeply nested and very large texts, and
 * must answer with an error result that tells bad data from exhausted memory.
 */
#include "libs/vidmora/src/common/hwcodec.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "libs/wyt_common/src/testing/alloc_fault.h"

// A replacement for operator new has to be defined in the global namespace, hence its place before
// the namespaces open. The last test relies on it to make large allocations fail.
WYT_TESTING_REPLACE_OPERATOR_NEW();

namespace vidmora::common::hwcodec {
namespace {

// Gathers the extremes in one record: the largest 64-bit signature, the smallest and largest
// 32-bit priority, and a name with a quote, a backslash, control characters, a two-byte character
// and DEL. One entry has mc_name set, so a writer that let it through would be caught.
HwCodecConfig rich_record() {
  HwCodecConfig c;
  c.signature = 18446744073709551615u;
  c.ram_encode.push_back({"h264_videotoolbox", std::nullopt, CodecKind::H264, -1,
                          HwDeviceType::AV_HWDEVICE_TYPE_VIDEOTOOLBOX});
  c.ram_encode.push_back({"q\"b\\n\nt\t\x01\xc3\xa9\x7f", std::string("mc"), CodecKind::AV1,
                          2147483647, HwDeviceType::AV_HWDEVICE_TYPE_VULKAN});
  c.ram_decode.push_back(
      {"hevc", std::nullopt, CodecKind::H265, -2147483648, HwDeviceType::AV_HWDEVICE_TYPE_NONE});
  return c;
}

TEST(HwCodecWrite, DefaultRecordCompactAndPretty) {
  HwCodecConfig d;
  std::string compact = json_write_hwcodec_config(d);
  EXPECT_EQ(compact, R"({"signature":0,"ram_encode":[],"ram_decode":[]})");
  EXPECT_EQ(compact.size(), 47u);
  std::string pretty = json_write_hwcodec_config_pretty(d);
  EXPECT_EQ(pretty, "{\n  \"signature\": 0,\n  \"ram_encode\": [],\n  \"ram_decode\": []\n}");
  EXPECT_EQ(pretty.size(), 60u);
}

TEST(HwCodecWrite, RichRecordCompact) {
  EXPECT_EQ(json_write_hwcodec_config(rich_record()),
            "{\"signature\":18446744073709551615,\"ram_encode\":["
            "{\"name\":\"h264_videotoolbox\",\"format\":\"H264\",\"priority\":-1,"
            "\"hwdevice\":\"AV_HWDEVICE_TYPE_VIDEOTOOLBOX\"},"
            "{\"name\":\"q\\\"b\\\\n\\nt\\t\\u0001\xc3\xa9\x7f\",\"format\":\"AV1\",\"priority\":"
            "2147483647,"
            "\"hwdevice\":\"AV_HWDEVICE_TYPE_VULKAN\"}],"
            "\"ram_decode\":[{\"name\":\"hevc\",\"format\":\"H265\",\"priority\":-2147483648,"
            "\"hwdevice\":\"AV_HWDEVICE_TYPE_NONE\"}]}");
}

TEST(HwCodecWrite, RichRecordPretty) {
  HwCodecConfig c = rich_record();
  // Drops the entry with the awkward name; its escaping is covered by the compact test, and this
  // one is about line breaks and indentation.
  c.ram_encode.pop_back();
  EXPECT_EQ(json_write_hwcodec_config_pretty(c),
            "{\n"
            "  \"signature\": 18446744073709551615,\n"
            "  \"ram_encode\": [\n"
            "    {\n"
            "      \"name\": \"h264_videotoolbox\",\n"
            "      \"format\": \"H264\",\n"
            "      \"priority\": -1,\n"
            "      \"hwdevice\": \"AV_HWDEVICE_TYPE_VIDEOTOOLBOX\"\n"
            "    }\n"
            "  ],\n"
            "  \"ram_decode\": [\n"
            "    {\n"
            "      \"name\": \"hevc\",\n"
            "      \"format\": \"H265\",\n"
            "      \"priority\": -2147483648,\n"
            "      \"hwdevice\": \"AV_HWDEVICE_TYPE_NONE\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(HwCodecWrite, McNameNeverWrittenAndNeverRead) {
  HwCodecConfig with = rich_record();
  HwCodecConfig without = with;
  // Clearing mc_name gives the record that a round trip is expected to yield, so it serves both as
  // the second writer input and as the value to compare with.
  for (auto& e : without.ram_encode) e.mc_name.reset();
  EXPECT_EQ(json_write_hwcodec_config(with), json_write_hwcodec_config(without));
  EXPECT_EQ(json_write_hwcodec_config_pretty(with), json_write_hwcodec_config_pretty(without));
  for (const std::string& text :
       {json_write_hwcodec_config(with), json_write_hwcodec_config_pretty(with)}) {
    auto back = read_hwcodec_config_json(text);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, without);  // texts with quote, backslash and line break come back unchanged
  }
}

TEST(HwCodecWrite, EveryEnumValueRoundTrips) {
  HwCodecConfig c;
  // Covers each pairing of the numeric values 0 to 4 and 0 to 11, 60 entries in all. The limits
  // are written by hand, so a value added to either enum is not covered until they are raised.
  for (uint32_t k = 0; k < 5; ++k) {
    for (uint8_t t = 0; t < 12; ++t) {
      c.ram_decode.push_back(
          {"n", std::nullopt, static_cast<CodecKind>(k), 0, static_cast<HwDeviceType>(t)});
    }
  }
  auto back = read_hwcodec_config_json(json_write_hwcodec_config(c));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, c);
  EXPECT_EQ(hw_device_type_name(HwDeviceType::AV_HWDEVICE_TYPE_MEDIACODEC),
            "AV_HWDEVICE_TYPE_MEDIACODEC");
  EXPECT_EQ(codec_kind_name(CodecKind::VP8), "VP8");
}

// Leaves mc_name unset, as the reader does, so the result can be compared directly with a parsed
// entry.
CodecInfo entry(std::string name, CodecKind k, int32_t p, HwDeviceType t) {
  return CodecInfo{std::move(name), std::nullopt, k, p, t};
}

TEST(HwCodecRead, Accepted) {
  const auto vt = HwDeviceType::AV_HWDEVICE_TYPE_VIDEOTOOLBOX;
  struct Case {
    const char* text;
    HwCodecConfig want;
  };
  // A record may be an object with members in any order or an array in field order, and an enum
  // value may be a plain string or an object with a single null member, as in {"VP9":null}.
  // Missing signature and lists take their defaults, and unknown members are skipped.
  const Case cases[] = {
      {R"({"ram_decode":[{"name":"a","format":"VP8","priority":3,"hwdevice":"AV_HWDEVICE_TYPE_VIDEOTOOLBOX"}],)"
       R"("signature":9,"x":{"y":[1,{"z":null}],"w":"s\u00e9"}})",
       {9, {}, {entry("a", CodecKind::VP8, 3, vt)}}},
      {"[7]", {7, {}, {}}},
      {"[]", {}},
      {"{}", {}},
      {" \t\r\n{\"signature\":1} \n", {1, {}, {}}},
      {R"([0,[["e",{"VP9":null},-5,{"AV_HWDEVICE_TYPE_CUDA":null}]],[]])",
       {0, {entry("e", CodecKind::VP9, -5, HwDeviceType::AV_HWDEVICE_TYPE_CUDA)}, {}}},
      {R"({"ram_encode":[{"hwdevice":"AV_HWDEVICE_TYPE_QSV","mc_name":"m","priority":0,"format":{"VP9":null},)"
       R"("name":"\ud83d\ude00\/"}]})",
       {0,
        {entry("\xf0\x9f\x98\x80/", CodecKind::VP9, 0, HwDeviceType::AV_HWDEVICE_TYPE_QSV)},
        {}}},
      {R"({"signature":18446744073709551615,"extra":[1.5e3,-0,true,false]})",
       {18446744073709551615u, {}, {}}},
  };
  for (const Case& c : cases) {
    auto got = read_hwcodec_config_json(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(HwCodecRead, Rejected) {
  // Groups of near misses: entry fields missing, doubled or of the wrong type; numbers one past
  // their range, such as 18446744073709551616; a signature written as -0, 1.0 or 01; and text
  // after the end. A positional entry needs exactly four elements, so three or five fail, and
  // mc_name has no place among them.
  const std::string cases[] = {
      R"({"ram_encode":[{"name":"a","format":"H264","priority":1}]})",  // no hwdevice
      R"({"ram_encode":[{"name":"a","format":"h264","priority":1,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})",
      R"({"ram_encode":[{"name":"a","format":"H264","priority":2147483648,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})",
      R"({"ram_encode":[{"name":"a","format":"H264","priority":-2147483649,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})",
      R"({"ram_encode":[{"name":"a","format":"H264","priority":1.0,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})",
      R"({"ram_encode":[{"name":1,"format":"H264","priority":1,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})",
      R"({"ram_encode":[{"name":"a","name":"b","format":"H264","priority":1,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})",
      R"({"signature":-1})",
      R"({"signature":-0})",
      R"({"signature":1.0})",
      R"({"signature":1e2})",
      R"({"signature":18446744073709551616})",
      R"({"signature":"1"})",
      R"({"signature":01})",
      R"({"signature":1}{"signature":1})",
      R"({"signature":1} x)",
      R"({"signature":1,"signature":2})",
      R"({"ram_encode":[],"ram_encode":[]})",
      R"([1,[],[],[]])",
      R"([0,[["e","VP9",1]]])",
      R"([0,[["e","VP9",1,"AV_HWDEVICE_TYPE_NONE",5]]])",
      R"([0,[["e",{"VP9":1},1,"AV_HWDEVICE_TYPE_NONE"]]])",
      R"([0,[["e",{"VP9":null,"H264":null},1,"AV_HWDEVICE_TYPE_NONE"]]])",
      R"([0,[["e",{},1,"AV_HWDEVICE_TYPE_NONE"]]])",
      R"([0,[["e","VP9",1,"AV_HWDEVICE_TYPE_none"]]])",
      R"({"ram_encode":{}})",
      R"({"ram_encode":[1]})",
      R"({"ram_encode":[],})",
      R"([1,])",
      R"({"x":[1,]})",
      R"({"x":{"a":1,}})",
      R"({"x":tru})",
      R"({"x":"\ud800"})",
      R"({"x":"\q"})",
      "{\"x\":\"a\x01\"}",
      "{\"x\":\"\xff\"}",
      "null",
      "7",
      "\"s\"",
      "",
      "   ",
      "{",
      "[0,[",
  };
  for (const std::string& text : cases) {
    auto got = read_hwcodec_config_json(text);
    ASSERT_FALSE(got.ok()) << text;
    // Malformed text of each kind gives the same code, which keeps it apart from the memory error
    // tested at the end.
    EXPECT_EQ(got.error().code, wyt_common::ErrorCode::kDataLoss) << text;
  }
}

TEST(HwCodecRead, UnknownMembersAreCheckedAsStrictlyAsKnownOnes) {
  struct Case {
    std::string text;
    bool ok;
  };
  // A skipped number needs correct syntax but no range, so 1e400 passes. Skipped strings and keys
  // are still checked: a lone surrogate or a raw tab fails, as does a byte order mark before the
  // text.
  const Case cases[] = {
      {R"({"x":1e400})", true},          {R"({"x":[-0,1e-400]})", true},
      {R"({"x":"\ud83d\ude00"})", true}, {R"({"x":{"\udc00":1}})", false},
      {R"({"x":["\ud800"]})", false},    {"{\"x\":\"\t\"}", false},
      {"\xEF\xBB\xBF{}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_hwcodec_config_json(c.text).ok(), c.ok) << c.text;
}

TEST(HwCodecRead, DeepNestingUnderAnUnknownKeyIsRejectedWithoutOverflow) {
  // A reader that recursed once per bracket without a limit could exhaust the stack here; the call
  // has to return an error.
  std::string deep = "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(read_hwcodec_config_json(deep).ok());
  // Moderate nesting under an unknown key is skipped.
  std::string shallow = "{\"x\":" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_TRUE(read_hwcodec_config_json(shallow).ok());
  // 127 containers may be open at once, the report's own included.
  auto nested = [](int n) {
    return "{\"x\":" + std::string(static_cast<size_t>(n), '[') +
           std::string(static_cast<size_t>(n), ']') + "}";
  };
  // The outer object counts as one container, so nested(126) opens 127 and passes, while
  // nested(127) opens 128 and fails.
  EXPECT_TRUE(read_hwcodec_config_json(nested(126)).ok());
  EXPECT_FALSE(read_hwcodec_config_json(nested(127)).ok());
  EXPECT_TRUE(
      read_hwcodec_config_json("[0,[[\"e\",{\"VP9\":null},1,{\"AV_HWDEVICE_TYPE_NONE\":null}]]]")
          .ok());
}

TEST(HwCodecDebug, Forms) {
  EXPECT_EQ(debug_string(HwCodecConfig{}),
            "HwCodecConfig { signature: 0, ram_encode: [], ram_decode: [] }");
  HwCodecConfig c;
  c.signature = 5;
  c.ram_encode.push_back(
      entry("a\"b\\\n", CodecKind::H264, -3, HwDeviceType::AV_HWDEVICE_TYPE_VIDEOTOOLBOX));
  c.ram_encode.push_back(
      {"x", std::string("mc"), CodecKind::AV1, 0, HwDeviceType::AV_HWDEVICE_TYPE_DRM});
  // Unlike the JSON, this form does show mc_name, as None or Some("...").
  EXPECT_EQ(debug_string(c),
            "HwCodecConfig { signature: 5, ram_encode: [CodecInfo { name: \"a\\\"b\\\\\\n\", "
            "mc_name: None, "
            "format: H264, priority: -3, hwdevice: AV_HWDEVICE_TYPE_VIDEOTOOLBOX }, CodecInfo { "
            "name: \"x\", "
            "mc_name: Some(\"mc\"), format: AV1, priority: 0, hwdevice: AV_HWDEVICE_TYPE_DRM }], "
            "ram_decode: [] }");
  EXPECT_EQ(
      debug_string(CodecInfo{"\x01\x1f\x7f\xc2\x85\xc3\xa9\t\r\xe2\x80\xa8", std::nullopt,
                             CodecKind::VP8, 1, HwDeviceType::AV_HWDEVICE_TYPE_QSV}),
      "CodecInfo { name: \"\\u{1}\\u{1f}\\u{7f}\\u{85}\xc3\xa9\\t\\r\\u{2028}\", mc_name: None, "
      "format: VP8, priority: 1, "
      "hwdevice: AV_HWDEVICE_TYPE_QSV }");
}

TEST(HwCodecRead, ExhaustedMemoryIsAnErrorOfItsOwn) {
  // A codec name with an escape is decoded apart from the text: 8 MiB of it
  // needs blocks that the test then refuses.
  const std::string text = "[0,[[\"\\n" + std::string(size_t{8} << 20, 'a') +
                           "\",{\"VP9\":null},1,{\"AV_HWDEVICE_TYPE_NONE\":null}]]]";
  // The text is built beforehand, so its own 8 MiB block is not refused; the limit applies while
  // the reader runs.
  const auto [got, refused] = wyt_common::testing::read_with_large_allocations_refused(
      size_t{4} << 20, [&] { return read_hwcodec_config_json(text); });
  // Shows that a refusal really took place; otherwise the test would say nothing about memory.
  EXPECT_GT(refused, 0u);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code, wyt_common::ErrorCode::kResourceExhausted);
  EXPECT_EQ(got.error().message, "memory exhausted while reading the report");
  // The same text is read once memory is available again, so the error above came from the refusal
  // and not from the syntax.
  EXPECT_TRUE(read_hwcodec_config_json(text).ok());
}

}  // namespace
}  // namespace vidmora::common::hwcodec

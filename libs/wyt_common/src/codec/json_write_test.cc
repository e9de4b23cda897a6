// Every JSON text the system writes escapes its strings by one rule; the
// files and peers that read them rely on the exact bytes.
#include "libs/wyt_common/src/codec/json_write.h"

#include <gtest/gtest.h>

#include <string>

#include "libs/wyt_common/src/config/trusted_devices.h"

namespace wyt_common::codec {
namespace {

std::string text_of(const Bytes& b) { return {b.begin(), b.end()}; }

// One row of the table that both escaping tests walk.
struct EscapeCase {
  const char* what;
  std::string in;
  std::string out;  // between the quotation marks
};

// The control-character row gives its length, 5, because its text begins with a zero byte, at
// which a plain C string would end.
const EscapeCase kEscapeCases[] = {
    {"quotation mark and backslash", "a\"b\\c", "a\\\"b\\\\c"},
    {"short escapes", "\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
    {"other controls", std::string("\0\x01\x0b\x1b\x1f", 5), "\\u0000\\u0001\\u000b\\u001b\\u001f"},
    {"slash and DEL unchanged", "/\x7f", "/\x7f"},
    {"C1 control unchanged", "\xc2\x85", "\xc2\x85"},
    {"line and paragraph separators unchanged", "\xe2\x80\xa8\xe2\x80\xa9",
     "\xe2\x80\xa8\xe2\x80\xa9"},
    {"non-BMP unchanged", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    {"ill-formed UTF-8 unchanged", "\xff\xc0\xaf\xed\xa0\x80", "\xff\xc0\xaf\xed\xa0\x80"},
    {"escape after a clean run of eight", "abcdefgh\"ijklmnop\n", "abcdefgh\\\"ijklmnop\\n"},
};

TEST(JsonWriteString, EscapesByOneRule) {
  for (const auto& c : kEscapeCases) {
    // The byte already present must survive, since JsonOut starts its cursor at the vector's
    // current size.
    Bytes out{'x'};
    json_write_string(c.in, out);  // appends
    EXPECT_EQ(text_of(out), "x\"" + c.out + "\"") << c.what;
  }
}

// Runs the same table through the trusted-devices writer, with each text in three fields at once,
// so a writer that escapes differently fails here.
TEST(JsonWriteString, TrustedDevicesTextsEscapeAlike) {
  for (const auto& c : kEscapeCases) {
    config::TrustedDevices list{{Bytes{7}, -1, c.in, c.in, c.in}};
    const std::string q = "\"" + c.out + "\"";
    EXPECT_EQ(
        config::trusted_devices_to_json(list),
        "[{\"hwid\":[7],\"time\":-1,\"id\":" + q + ",\"name\":" + q + ",\"platform\":" + q + "}]")
        << c.what;
  }
}

TEST(JsonWriteNumbers, IntegersAndByteLists) {
  Bytes out;
  {
    // The inner block matters: until the JsonOut is destroyed and trims it, the vector may be
    // longer than the text written.
    JsonOut o(out);
    // The smallest int64 is spelled as a subtraction because 9223372036854775808 alone does not
    // fit the type.
    json_write_integer(int64_t{-9223372036854775807 - 1}, o);
    o.put(',');
    json_write_integer(uint64_t{18446744073709551615u}, o);
    o.put(',');
    json_write_integer(int32_t{0}, o);
    o.put(',');
    json_write_byte_list(Bytes{}, o);
    o.put(',');
    // The values sit on both sides of each change in digit count: 9 and 10, 99 and 100.
    json_write_byte_list(Bytes{0, 9, 10, 99, 100, 255}, o);
  }
  EXPECT_EQ(text_of(out), "-9223372036854775808,18446744073709551615,0,[],[0,9,10,99,100,255]");
}

}  // namespace
}  // namespace wyt_common::codec

// The error texts of the file-transfer request reader, read straight from the
// text ("t" first in the carrying message) and from a buffered value ("c"
// first). Only a text error carries the position where it was found.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "src/ipc/message/json_read.h"

namespace libtessarel::ipc {
namespace {

using ::testing::StartsWith;

// Stands in an expected column where a read has to succeed. The loop compares with it first and
// then checks ok() instead of an error text.
constexpr const char* kAccepted = "ACCEPTED";
constexpr const char* kNotJson = "NOT JSON";  // no buffered value to read

// The names in index order, as the unknown-variant text lists them. It is spelled out by hand, so
// renaming or moving an alternative of FS makes the `readdir` case fail until this list follows.
const std::string kVariantList =
    "one of `ReadEmptyDirs`, `ReadDir`, `RemoveDir`, `RemoveFile`, `CreateDir`, `NewWrite`, "
    "`CancelWrite`, `WriteBlock`, `WriteDone`, `WriteError`, `WriteOffset`, `CheckDigest`, "
    "`SendConfirm`, `Rename`, `ReadFile`, `CancelRead`, `SendConfirmForRead`, `ReadAllFiles`";

// Builds a NewWrite request in which the other six fields are present and valid, so a refusal can
// come only from the `files` text passed in. new_write("[5]"), for example, tests an element that
// is not a pair.
std::string new_write(const std::string& files) {
  return R"({"t":"NewWrite","c":{"path":"p","id":1,"file_num":2,"files":)" + files +
         R"(,"overwrite_detection":false,"total_size":3,"conn_id":4}})";
}

// One FS value with the outcome expected on each path. The two columns are separate because the
// paths do not agree on every input.
struct Case {
  std::string fs;      // the FS value
  std::string text;    // the error read from the text, without its position
  std::string buffer;  // the error read from a buffered value
};

TEST(FsReadErrorsTest, EachRefusalHasTheTextOfItsRule) {
  // A complete content for ReadDir. Cases that use it therefore fail because of the tag or the
  // envelope around it, not because of the content.
  const std::string dir = R"({"dir":"a","include_hidden":true})";
  // The columns differ where the readers do. For ["ReadDir",dir,3] the text reader takes two
  // elements and then meets a third, giving "trailing characters", while the buffered reader
  // already knows the length is 3. A numeric tag is refused in text, but from a buffer 1 selects
  // ReadDir and 18 is out of range. A tag object may hold {} for null only when buffered. The
  // number 18446744073709551616 is shown as 18446744073709552000.0 because it has passed through a
  // double.
  const Case cases[] = {
      {R"({"c":)" + dir + "}", "missing field `t`", "missing field `t`"},
      {R"({"x":1})", "missing field `t`", "missing field `t`"},
      {R"({"t":"ReadDir"})", "missing field `c`", "missing field `c`"},
      {R"({"t":"ReadDir","t":"ReadDir","c":)" + dir + "}", "duplicate field `t`",
       "duplicate field `t`"},
      {R"({"c":)" + dir + R"(,"c":)" + dir + R"(,"t":"ReadDir"})", "duplicate field `c`",
       "duplicate field `c`"},
      {R"({"t":"ReadDir","c":)" + dir + R"(,"c":1})", "duplicate field `c`", "duplicate field `c`"},
      {"5", "invalid type: integer `5`, expected adjacently tagged enum FS",
       "invalid type: integer `5`, expected adjacently tagged enum FS"},
      {R"("ReadDir")", R"(invalid type: string "ReadDir", expected adjacently tagged enum FS)",
       R"(invalid type: string "ReadDir", expected adjacently tagged enum FS)"},
      {"null", "invalid type: null, expected adjacently tagged enum FS",
       "invalid type: null, expected adjacently tagged enum FS"},
      {"[]", "invalid length 0, expected adjacently tagged enum FS",
       "invalid length 0, expected adjacently tagged enum FS"},
      {R"(["ReadDir"])", "invalid length 1, expected adjacently tagged enum FS",
       "invalid length 1, expected adjacently tagged enum FS"},
      {R"(["ReadDir",)" + dir + ",3]", "trailing characters",
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"t":"readdir","c":)" + dir + "}", "unknown variant `readdir`, expected " + kVariantList,
       "unknown variant `readdir`, expected " + kVariantList},
      {"[1," + dir + "]", "invalid type: integer `1`, expected variant identifier", kAccepted},
      {"[18," + dir + "]", "invalid type: integer `18`, expected variant identifier",
       "invalid value: integer `18`, expected variant index 0 <= i < 18"},
      {"[true," + dir + "]", "invalid type: boolean `true`, expected variant identifier",
       "invalid type: boolean `true`, expected variant identifier"},
      {R"({"t":{},"c":)" + dir + "}", "expected value",
       "invalid value: map, expected map with a single key"},
      {R"({"t":{"ReadDir":null,"x":null},"c":)" + dir + "}", "expected value",
       "invalid value: map, expected map with a single key"},
      {R"({"t":5,"c":)" + dir + "}", "expected value",
       "invalid type: integer `5`, expected string or map"},
      {R"({"t":{"ReadDir":1},"c":)" + dir + "}", "invalid type: integer `1`, expected unit",
       "invalid type: integer `1`, expected unit"},
      {R"({"t":{"ReadDir":{}},"c":)" + dir + "}", "invalid type: map, expected unit", kAccepted},
      {R"({"t":"ReadDir","c":["a",true]})",
       "invalid type: sequence, expected struct variant FS::ReadDir",
       "invalid type: sequence, expected struct variant FS::ReadDir"},
      {R"({"t":"Rename","c":"a"})",
       R"(invalid type: string "a", expected struct variant FS::Rename)",
       R"(invalid type: string "a", expected struct variant FS::Rename)"},
      {R"({"t":"RemoveFile","c":{"path":"p"}})", "missing field `id`", "missing field `id`"},
      {R"({"t":"CancelWrite","c":{"id":1,"id":1}})", "duplicate field `id`",
       "duplicate field `id`"},
      {R"({"t":"CancelRead","c":{"id":1,"conn_id":2147483648}})",
       "invalid value: integer `2147483648`, expected i32",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"t":"WriteOffset","c":{"id":1,"file_num":2,"offset_blk":-1}})",
       "invalid value: integer `-1`, expected u32", "invalid value: integer `-1`, expected u32"},
      {R"({"t":"CancelWrite","c":{"id":1.0}})", "invalid type: floating point `1.0`, expected i32",
       "invalid type: floating point `1.0`, expected i32"},
      {R"({"t":"CancelWrite","c":{"id":"1"}})", R"(invalid type: string "1", expected i32)",
       R"(invalid type: string "1", expected i32)"},
      {R"({"t":"CancelWrite","c":{"id":"a\n\u0085\u2028\u007f"}})",
       R"(invalid type: string "a\n\u{85}\u{2028}\u{7f}", expected i32)",
       R"(invalid type: string "a\n\u{85}\u{2028}\u{7f}", expected i32)"},
      {R"({"t":"CheckDigest","c":{"id":1,"file_num":2,"file_size":1e3}})",
       "invalid type: floating point `1000.0`, expected u64",
       "invalid type: floating point `1000.0`, expected u64"},
      {R"({"t":"CheckDigest","c":{"id":1,"file_num":2,"file_size":18446744073709551616}})",
       "invalid type: floating point `18446744073709552000.0`, expected u64",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {R"({"t":"WriteBlock","c":{"id":1,"file_num":2,"data":true,"compressed":false}})",
       "invalid type: boolean `true`, expected byte array",
       "invalid type: boolean `true`, expected byte array"},
      {R"({"t":"WriteBlock","c":{"id":1,"file_num":2,"data":[256],"compressed":false}})",
       "invalid value: integer `256`, expected u8", "invalid value: integer `256`, expected u8"},
      {R"({"t":"SendConfirm","c":"abc"})", R"(invalid type: string "abc", expected a sequence)",
       R"(invalid type: string "abc", expected a sequence)"},
      {new_write("{}"), "invalid type: map, expected a sequence",
       "invalid type: map, expected a sequence"},
      {new_write("[5]"), "invalid type: integer `5`, expected a tuple of size 2",
       "invalid type: integer `5`, expected a tuple of size 2"},
      {new_write("[[]]"), "invalid length 0, expected a tuple of size 2",
       "invalid length 0, expected a tuple of size 2"},
      {new_write(R"([["a"]])"), "invalid length 1, expected a tuple of size 2",
       "invalid length 1, expected a tuple of size 2"},
      {new_write(R"([["a",1,2]])"), "trailing characters",
       "invalid length 3, expected 2 elements in sequence"},
  };
  // Each value is read twice, and only the order of "t" and "c" in the carrying message decides
  // which path it takes. The failing value is streamed into the checks, since the line number is
  // the same for every case.
  for (const auto& c : cases) {
    // "t" first: the request is read from the text.
    auto text = json_read_data(R"({"t":"FS","c":)" + c.fs + "}");
    if (c.text == kAccepted) {
      EXPECT_TRUE(text.ok()) << c.fs;
    } else {
      // ASSERT rather than EXPECT, because the next statement reads error(), which needs a failed
      // result. It also ends the test, so later cases do not run once a bad value has been
      // accepted.
      ASSERT_FALSE(text.ok()) << c.fs;
      // Cuts off the position so the table need not hold columns. If there is no " at line ", find
      // gives npos and substr keeps the whole message, so a lost position goes unnoticed here; the
      // next test checks for it.
      EXPECT_EQ(text.error().message.substr(0, text.error().message.find(" at line ")), c.text)
          << c.fs;
    }
    // "c" first: the request is read from the buffered value.
    auto buffered = json_read_data(R"({"c":)" + c.fs + R"(,"t":"FS"})");
    if (c.buffer == kAccepted) {
      EXPECT_TRUE(buffered.ok()) << c.fs;
    } else if (c.buffer == kNotJson) {
      EXPECT_FALSE(buffered.ok()) << c.fs;
    } else {
      ASSERT_FALSE(buffered.ok()) << c.fs;
      // Compared whole, without cutting, so a position added to a buffered error makes the case
      // fail.
      EXPECT_EQ(buffered.error().message, c.buffer) << c.fs;
    }
  }
}

// Gives the same faulty request, an `id` of true, by both paths and compares how the messages end.
TEST(FsReadErrorsTest, OnlyAnErrorFoundInTheTextNamesItsPosition) {
  auto text = json_read_data("{\"t\":\"FS\",\n\"c\":{\"t\":\"CancelWrite\",\"c\":{\"id\":true}}}");
  ASSERT_FALSE(text.ok());
  // The prefix stops after "column ", which pins the line and the wording but leaves the column
  // number open.
  EXPECT_THAT(text.error().message,
              StartsWith("invalid type: boolean `true`, expected i32 at line 2 column "));
  // The same request given before its tag is read from a buffered value.
  auto buffered = json_read_data(R"({"c":{"c":{"id":true},"t":"CancelWrite"},"t":"FS"})");
  ASSERT_FALSE(buffered.ok());
  // Full equality is the point here: the text has to end after "expected i32", with no position
  // behind it.
  EXPECT_EQ(buffered.error().message, "invalid type: boolean `true`, expected i32");
}

}  // namespace
}  // namespace libtessarel::ipc

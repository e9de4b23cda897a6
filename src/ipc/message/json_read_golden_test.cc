#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "src/ipc/message/json_read.h"
#include "src/ipc/message/json_write.h"
#include "src/ipc/message/testing/golden_texts.h"
#include "src/ipc/message/testing/member_order.h"

namespace libtessarel::ipc {
namespace {

std::string text_of(const Bytes& b) { return {b.begin(), b.end()}; }

bool is_fs_request(std::string_view text) {
  for (auto name : kVariantNames<FS>)
    if (text.starts_with("{\"t\":\"" + std::string(name) + "\"")) return true;
  return false;
}

// A message whose text holds a non-finite Cursor coordinate (written as null)
// cannot be read back; every other golden text reads back to a value that the
// writer turns into the same text.
TEST(JsonReadGolden, EveryWriterTextReadsBack) {
  size_t read_back = 0;
  for (std::string text : testing::kGolden) {
    if (is_fs_request(text)) text = "{\"t\":\"FS\",\"c\":" + text + "}";
    auto got = json_read_data(text);
    if (text.find("\"x\":null") != std::string::npos ||
        text.find("\"y\":null") != std::string::npos) {
      EXPECT_FALSE(got.ok()) << text;
      continue;
    }
    ASSERT_TRUE(got.ok()) << text << "\n  " << got.error().message;
    EXPECT_EQ(text_of(json_write_data(*got)), text);
    ++read_back;
  }
  EXPECT_GT(read_back, 100u);
}

// The same messages with "c" moved before "t" at every level read back to the
// same values: the golden table holds none of the values on which the two
// paths differ (those are tested by name in json_read_content_test.cc).
TEST(JsonReadGolden, ContentFirstReadsTheSame) {
  size_t moved = 0;
  for (std::string text : testing::kGolden) {
    if (is_fs_request(text)) text = "{\"t\":\"FS\",\"c\":" + text + "}";
    std::string reordered = testing::MemberOrder::content_first(text);
    auto got = json_read_data(reordered);
    if (text.find("\"x\":null") != std::string::npos ||
        text.find("\"y\":null") != std::string::npos) {
      EXPECT_FALSE(got.ok()) << reordered;
      continue;
    }
    ASSERT_TRUE(got.ok()) << reordered << "\n  " << got.error().message;
    EXPECT_EQ(text_of(json_write_data(*got)), text) << reordered;
    if (reordered != text) ++moved;
  }
  EXPECT_GT(moved, 80u);
}

}  // namespace
}  // namespace libtessarel::ipc

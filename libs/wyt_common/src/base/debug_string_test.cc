/*
 * Checks the quoted debug form of strings and of single characters against two tables. Each row
 * runs through the function that returns a new string and through the one that appends; the latter
 * starts from "x", so losing earlier content would show. Raw literals in the expected column hold
 * their backslashes exactly as the output has them.
 */
#include "libs/wyt_common/src/base/debug_string.h"

#include <gtest/gtest.h>

#include <string>

namespace wyt_common {
namespace {

TEST(DebugQuoted, EveryKindOfTextInStringsAndCharacters) {
  using namespace std::string_literals;
  struct Case {
    std::string in, out;
  };
  // The row with a NUL needs the s suffix: it makes a string of four characters, where a plain
  // literal would end before the NUL. An apostrophe stays bare here, since only the quotation mark
  // in use is escaped.
  const Case strings[] = {
      {"", R"("")"},
      {"plain ASCII: ~!@#$%^&*()_+{}|:<>?`-=[];',./",
       R"("plain ASCII: ~!@#$%^&*()_+{}|:<>?`-=[];',./")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\n\r\t\0"s, R"("\n\r\t\0")"},
      {"\x01\x07\x08\x0b\x0c\x1b\x1f", R"("\u{1}\u{7}\u{8}\u{b}\u{c}\u{1b}\u{1f}")"},
      {"del\x7f", R"("del\u{7f}")"},
      {"nel\xC2\x85 c1\xC2\x80\xC2\x9F", R"("nel\u{85} c1\u{80}\u{9f}")"},
      {"nbsp\xC2\xA0shy\xC2\xAD", R"("nbsp\u{a0}shy\u{ad}")"},
      {"ls\xE2\x80\xA8ps\xE2\x80\xA9zwsp\xE2\x80\x8B", R"("ls\u{2028}ps\u{2029}zwsp\u{200b}")"},
      {"bom\xEF\xBB\xBFpua\xEE\x80\x80nonchar\xEF\xBF\xBF",
       R"("bom\u{feff}pua\u{e000}nonchar\u{ffff}")"},
      {"plane15\xF3\xB0\x80\x80", R"("plane15\u{f0000}")"},
      // Bytes that are no code point: a lone continuation, a cut sequence, an
      // overlong NUL, a surrogate's generalized form, a byte never used.
      {"\x80", R"("\x80")"},
      {"cut\xE2\x80", R"("cut\xe2\x80")"},
      {"\xC0\x80", R"("\xc0\x80")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"\xFF", R"("\xff")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xE2\x80\x94 \xE4\xB8\xAD \xF0\x9F\x98\x80 '",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xE2\x80\x94 \xE4\xB8\xAD \xF0\x9F\x98\x80 '\""},
  };
  for (const auto& c : strings) {
    EXPECT_EQ(debug_quoted(c.in), c.out) << c.in;
    std::string appended = "x";
    append_debug_quoted(appended, c.in);
    EXPECT_EQ(appended, "x" + c.out) << c.in;
  }

  struct CharCase {
    char32_t in;
    std::string out;
  };
  const CharCase chars[] = {
      {U'a', "'a'"},
      {U'"', "'\"'"},
      {U'\'', R"('\'')"},
      {U'\\', R"('\\')"},
      {U'\0', R"('\0')"},
      {U'\n', R"('\n')"},
      {U'\r', R"('\r')"},
      {U'\t', R"('\t')"},
      {U'\x1b', R"('\u{1b}')"},
      {U'\x7f', R"('\u{7f}')"},
      {U'\x85', R"('\u{85}')"},
      {U'\x9f', R"('\u{9f}')"},
      {U'\u2028', R"('\u{2028}')"},
      {U'\u2029', R"('\u{2029}')"},
      {char32_t{0xD800}, R"('\u{d800}')"},
      {U'\U0010FFFF', R"('\u{10ffff}')"},
      {char32_t{0x110000}, R"('\u{110000}')"},
      {U'\u00e9', "'\xC3\xA9'"},
      {U'\U0001F600', "'\xF0\x9F\x98\x80'"},
  };
  for (const auto& c : chars) {
    // The cast names the failing row by its number; C++20 streams do not accept a char32_t.
    EXPECT_EQ(debug_quoted_char(c.in), c.out) << static_cast<uint32_t>(c.in);
    std::string appended = "x";
    append_debug_quoted_char(appended, c.in);
    EXPECT_EQ(appended, "x" + c.out) << static_cast<uint32_t>(c.in);
  }
}

}  // namespace
}  // namespace wyt_common

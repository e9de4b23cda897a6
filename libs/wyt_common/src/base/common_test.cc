/*
 * Tests the base helpers, mostly with tables of input and expected output: Base64, UTF-8 checking,
 * decoding, trimming and log escaping, directory creation and the result type. The tests do not
 * depend on each other. The directory test works on real files under /tmp and changes the umask of
 * the whole process for the length of each call. Some text literals are split in two because a hex
 * escape would otherwise take a following letter such as b as one more digit.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "libs/wyt_common/src/base/base64.h"
#include "libs/wyt_common/src/base/make_dirs.h"
#include "libs/wyt_common/src/base/result.h"
#include "libs/wyt_common/src/base/utf8.h"

namespace wyt_common {
namespace {

// One byte beyond a group of three leaves two padding characters, as in "f" (1 byte) and "foob" (3
// + 1 bytes).
TEST(Base64, RoundTripsAndRejectsNonStandardText) {
  EXPECT_EQ(base64_encode(std::string_view("")), "");
  EXPECT_EQ(base64_encode(std::string_view("f")), "Zg==");
  EXPECT_EQ(base64_encode(std::string_view("foob")), "Zm9vYg==");
  auto d = base64_decode("Zm9vYg==");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(std::string(d->begin(), d->end()), "foob");
  // In order: no padding, half the padding, a space inside, a line feed after the end, the two
  // letters of the URL-safe alphabet, and a single character, whose 6 bits are too few for a byte.
  for (const char* bad :
       {"Zm9vYg", "Zm9vYg=", "Zm9v Yg==", "Zm9vYg==\n", "Zm9-Yg==", "Zm9_Yg==", "Z"}) {
    auto r = base64_decode(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message, "Invalid base64");
  }
}

// Each maximal subpart becomes one U+FFFD (EF BF BD). F0 9F 98 is a good beginning cut short and
// gives one, while in ED A0 80 the second byte cannot follow the first, so all three bytes are
// replaced singly. Valid text must come back unchanged.
TEST(Utf8, ValidatesAndReplacesMaximalSubparts) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  const Case cases[] = {
      {"plain", true, "plain"},
      {"\xC3\xA9", true, "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       false,
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98", false, "\xEF\xBF\xBD"},                          // truncated: one subpart
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(from_utf8_lossy(c.in), c.lossy) << c.in;
  }
}

TEST(Utf8, DecodesOneSequenceAndEncodesItBack) {
  struct Case {
    std::string in;
    size_t len;  // 0: not one well-formed sequence
    char32_t cp;
  };
  const Case cases[] = {
      {"A", 1, U'A'},
      {std::string(1, '\0'), 1, 0},
      {"\xC3\xA9x", 2, 0xE9},
      {"\xE2\x80\xA8", 3, 0x2028},
      {"\xEF\xBF\xBF", 3, 0xFFFF},
      {"\xF0\x9F\x98\x80", 4, 0x1F600},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\xC0\xA0", 0, 0},          // overlong space
      {"\xE0\x80\xA0", 0, 0},      // overlong
      {"\xED\xA0\x80", 0, 0},      // surrogate
      {"\xF4\x90\x80\x80", 0, 0},  // past U+10FFFF
      {"\xF0\x9F\x98", 0, 0},      // truncated
      {"\x80", 0, 0},
      {"\xFF", 0, 0},
  };
  for (const auto& c : cases) {
    // Starts at a value that is no code point, so a decoder that never writes `cp` fails the
    // comparison, even in the row that expects 0.
    char32_t cp = 0xFFFFFFFF;
    EXPECT_EQ(decode_utf8(c.in, 0, cp), c.len) << c.in;
    // With length 0 nothing was decoded, so there is no code point to compare or encode.
    if (c.len == 0) continue;
    EXPECT_EQ(cp, c.cp) << c.in;
    char buf[4];
    // The returned length bounds the text in `buf`; four bytes hold the longest form. Only the
    // decoded part of the input is compared, so the x after C3 A9 is left out.
    EXPECT_EQ(std::string(buf, encode_utf8(cp, buf)), c.in.substr(0, c.len));
    std::string appended = "x";
    append_utf8(appended, cp);
    EXPECT_EQ(appended, "x" + c.in.substr(0, c.len));
  }
  // A lone surrogate is written in its generalized three-byte form.
  char buf[4];
  // 0xD800 splits into the bit groups D, 20 and 00 (hex), giving ED A0 80, the same bytes
  // decode_utf8 has to refuse in the table above.
  EXPECT_EQ(std::string(buf, encode_utf8(0xD800, buf)), "\xED\xA0\x80");
}

// Trimming goes by whole code points and stops at the first one that is not white space.
// Ill-formed bytes count as text: they stay themselves and shield the spaces behind them, as in
// the row with FF at both ends.
TEST(Utf8, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {" \t\r\nabc\n", "abc"},
      {"\xE3\x80\x80"
       "a b\xC2\xA0",
       "a b"},                                         // U+3000, U+00A0
      {"\xE2\x80\xA8x\xC2\x85", "x"},                  // U+2028, U+0085
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},              // U+200B is not space
      {"\xE1\x9A\x80x\xE2\x80\xAF\xE2\x81\x9F", "x"},  // U+1680, U+202F, U+205F
      {"\x0B\x0Cx\x1C", "x\x1C"},                      // U+001C is not space
      {"  ", ""},
      {"", ""},
      {"\xFF x \xFF", "\xFF x \xFF"},
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},  // an overlong space is no space
      {" \xF0\x9F\x98 ", "\xF0\x9F\x98"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.in), c.out) << c.in;
}

TEST(Utf8, EscapesControlCharactersForLogRecords) {
  struct Case {
    std::string in, out;
  };
  // Doubling the backslash keeps a written \n apart from a real line feed. The explicit length 12
  // carries the literal past its NUL (3 + 1 + 3 + 1 + 3 + 1 characters). U+00A0 lies just past the
  // C1 controls and is copied.
  const Case cases[] = {
      {"/Applications/PelVarin Remote.app/\xC3\xA9", "/Applications/PelVarin Remote.app/\xC3\xA9"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"back\\slash", "back\\\\slash"},
      {std::string("nul\0esc\x1b"
                   "del\x7f",
                   12),
       "nul\\x00esc\\x1bdel\\x7f"},
      {"nel\xC2\x85"
       "c1\xC2\x9F"
       "latin\xC2\xA0",
       "nel\\u{85}c1\\u{9f}latin\xC2\xA0"},
      {"ls\xE2\x80\xA8"
       "ps\xE2\x80\xA9"
       "dash\xE2\x80\x94",
       "ls\\u{2028}ps\\u{2029}dash\xE2\x80\x94"},
      {"cut\xC2", "cut\xC2"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_control_chars(c.in), c.out) << c.in;
}

TEST(MakeDirectories, NewDirectoriesGetTheModeWhateverTheUmask) {
  char tmpl[] = "/tmp/make_dirs_test.XXXXXX";
  // mkdtemp writes the chosen name into `tmpl`, which is why it is an array and is read only
  // afterwards.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  // lstat reports a symbolic link itself, not its target. The mask drops the file type and keeps
  // the permission and special bits; a missing path gives 0.
  auto mode = [](const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  // 0700 differs from the 0755 asked for later, so a changed mode on an existing directory would
  // show.
  ASSERT_EQ(::mkdir((root + "/kept").c_str(), 0700), 0);
  ::close(::open((root + "/file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  // Under umask 077 a plain mkdir with 0755 would give 0700; under 0 it gives 0755 by itself.
  for (mode_t mask : {mode_t{0}, mode_t{077}}) {
    const mode_t old = ::umask(mask);
    // The mask is written in decimal, so the rounds use m0 and m63 and each starts with nothing in
    // place.
    const std::string top = root + "/m" + std::to_string(mask);
    EXPECT_EQ(make_directories(top + "/a/b/", 0755), 0);
    ::umask(old);
    for (const std::string& d : {top, top + "/a", top + "/a/b"}) EXPECT_EQ(mode(d), 0755u) << d;
  }
  // What exists is left as it is; a file in the way is no directory.
  EXPECT_EQ(make_directories(root + "/kept", 0755), 0);
  EXPECT_EQ(mode(root + "/kept"), 0700u);
  // The file stands in the way first as a parent, then as the last component; both report ENOTDIR,
  // not EEXIST.
  EXPECT_EQ(make_directories(root + "/file/sub", 0755), ENOTDIR);
  EXPECT_EQ(make_directories(root + "/file", 0755), ENOTDIR);
  std::filesystem::remove_all(root);
}

// A plain value and an Err both convert to Result<int>, while Result<void> takes Ok() for success.
TEST(Result, CarriesValueOrMessage) {
  Result<int> good = 3;
  Result<int> bad = Err("Overflow");
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(*good, 3);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "Overflow");
  Result<void> v = Ok();
  EXPECT_TRUE(v.ok());
}

}  // namespace
}  // namespace wyt_common

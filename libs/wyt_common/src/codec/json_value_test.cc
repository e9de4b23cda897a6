#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "libs/wyt_common/src/codec/json_read.h"

namespace wyt_common::codec {
namespace {

// Runs `f` on a reader over `text`; returns whether it succeeded and leaves
// the position in `offset`.
template <class F>
bool run(std::string_view text, F&& f, size_t* offset = nullptr, bool* fatal = nullptr) {
  JsonReader r(text);
  bool ok = true;
  try {
    f(r);
  } catch (JsonReadError& e) {
    ok = false;
    if (fatal) *fatal = e.fatal;
  }
  if (offset) *offset = r.offset();
  return ok;
}

TEST(JsonValue, IntegerRanges) {
  struct Row {
    const char* text;
    bool i32, u32, i64, u64, u8;
  };
  const Row rows[] = {
      {"0", true, true, true, true, true},
      {"255", true, true, true, true, true},
      {"256", true, true, true, true, false},
      {"-1", true, false, true, false, false},
      {"2147483647", true, true, true, true, false},
      {"2147483648", false, true, true, true, false},
      {"-2147483648", true, false, true, false, false},
      {"-2147483649", false, false, true, false, false},
      {"4294967295", false, true, true, true, false},
      {"4294967296", false, false, true, true, false},
      {"9223372036854775807", false, false, true, true, false},
      {"9223372036854775808", false, false, false, true, false},
      {"-9223372036854775808", false, false, true, false, false},
      {"-9223372036854775809", false, false, false, false, false},
      {"18446744073709551615", false, false, false, true, false},
      {"18446744073709551616", false, false, false, false, false},
      {"-0", false, false, false, false, false},
      {"1.0", false, false, false, false, false},
      {"1e2", false, false, false, false, false},
      {"\"5\"", false, false, false, false, false},
      {"true", false, false, false, false, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(run(row.text, [](JsonReader& r) { r.read_i32(); }), row.i32) << row.text;
    EXPECT_EQ(run(row.text, [](JsonReader& r) { r.read_u32(); }), row.u32) << row.text;
    EXPECT_EQ(run(row.text, [](JsonReader& r) { r.read_i64(); }), row.i64) << row.text;
    EXPECT_EQ(run(row.text, [](JsonReader& r) { r.read_u64(); }), row.u64) << row.text;
    EXPECT_EQ(run(row.text, [](JsonReader& r) { r.read_byte(); }), row.u8) << row.text;
  }
  JsonReader r("-9223372036854775808");
  EXPECT_EQ(r.read_i64(), std::numeric_limits<int64_t>::min());
}

// Where a rejected reader stops decides how the tolerant records go on.
TEST(JsonValue, PositionAfterRejection) {
  struct Row {
    const char* text;
    size_t offset;  // position after the rejection of read_string
  };
  const Row rows[] = {
      {"5,", 1},    {"-1.5e3,", 6},
      {"true,", 4}, {"null}", 4},
      {"[1],", 0},  {"{},", 0},
      {",", 0},     {"}", 0},
      {"truex", 4}, {"123456789012345678901234567890,", 30},
  };
  for (const auto& row : rows) {
    size_t off = 99;
    bool fatal = true;
    EXPECT_FALSE(run(
        row.text, [](JsonReader& r) { r.read_string(); }, &off, &fatal))
        << row.text;
    EXPECT_EQ(off, row.offset) << row.text;
    EXPECT_FALSE(fatal) << row.text;
  }
  // Malformed scalars are never passed over by a tolerant reader.
  for (const char* text : {"tru,", "nul", "-,", "01", "\"a\\x\"", "\"a"}) {
    bool fatal = false;
    EXPECT_FALSE(run(
        text, [](JsonReader& r) { r.read_string(); }, nullptr, &fatal))
        << text;
    EXPECT_TRUE(fatal) << text;
  }
  // An array stops at its first bad element and still runs its closing check.
  size_t off = 0;
  EXPECT_FALSE(run(
      "[1,256],x", [](JsonReader& r) { r.read_byte_vec(); }, &off));
  EXPECT_EQ(off, 7u);
  EXPECT_FALSE(run(
      "[256,1],x", [](JsonReader& r) { r.read_byte_vec(); }, &off));
  EXPECT_EQ(off, 5u);  // the comma after the bad element is consumed, then rejected
  EXPECT_FALSE(run(
      "{\"a\":1}x", [](JsonReader& r) { r.read_bool_map(); }, &off));
  EXPECT_EQ(off, 7u);
  EXPECT_FALSE(run(
      "{\"a\":1,\"b\":true}", [](JsonReader& r) { r.read_bool_map(); }, &off));
  EXPECT_EQ(off, 6u);  // an object's closing check does not consume a comma
}

// The outcome of one reader call: the value or the rejection, and where the
// reader stands afterwards.
struct Outcome {
  bool ok = false;
  Bytes value;
  JsonErrorKind kind{};
  bool fatal = false;
  size_t error_offset = 0;
  std::string detail;
  size_t offset = 0;
  int budget = 0;
  bool operator==(const Outcome&) const = default;
};

template <class F>
Outcome outcome(std::string_view text, F&& f) {
  JsonReader r(text);
  Outcome o;
  try {
    o.value = f(r);
    o.ok = true;
  } catch (JsonReadError& e) {
    o.kind = e.kind;
    o.fatal = e.fatal;
    o.error_offset = e.offset;
    o.detail = e.detail;
  }
  o.offset = r.offset();
  o.budget = r.budget();
  return o;
}

// A byte list is read exactly as a sequence of bytes read one by one would be:
// the same value, the same rejection at the same place, the same position
// after it, whether it is the writer's compact form or anything else.
TEST(JsonValue, ByteListsReadAsElementByElement) {
  std::vector<std::string> texts = {"[]",
                                    "[ ]",
                                    "[0]",
                                    "[255]",
                                    "[256]",
                                    "[1000]",
                                    "[00]",
                                    "[01]",
                                    "[-1]",
                                    "[1.0]",
                                    "[1e2]",
                                    "[1,]",
                                    "[,1]",
                                    "[1,,2]",
                                    "[1 ,2]",
                                    "[1, 2]",
                                    "[ 1]",
                                    "[1 ]",
                                    "[\n1]",
                                    "[\"1\"]",
                                    "[[1]]",
                                    "[1",
                                    "[1,",
                                    "[12",
                                    "[123",
                                    "[1234]",
                                    "[1,2,3]x",
                                    "[1,2,3],4]",
                                    "[true]",
                                    "[null]",
                                    "]",
                                    "[1]2]",
                                    "[9,99,199,249,255,0,10]",
                                    "[1,2,3",
                                    "[7,8,9,10,11,12,13,14,15,16,17,18,19,20]",
                                    "[100,200,300]",
                                    "[0,00]",
                                    "[10,010]",
                                    "[5]]",
                                    "[5}"};
  // Every element length and value at every distance from the end of the
  // text, where the reader can no longer load eight bytes at once.
  for (int v : {0, 7, 10, 99, 100, 255, 256, 999}) {
    for (size_t before = 0; before < 10; ++before) {
      std::string t = "[";
      for (size_t k = 0; k < before; ++k) t += std::to_string(k * 29 % 256) + ",";
      t += std::to_string(v);
      for (const char* tail : {"]", "]   ", "],1", " ]", "", ",]", "x]"}) texts.push_back(t + tail);
    }
  }
  // Lists long enough to span blocks and loads, each also with one element
  // spoiled at its start, middle or end.
  for (size_t n = 1; n <= 70; ++n) {
    std::vector<std::string> elems;
    for (size_t k = 0; k < n; ++k) elems.push_back(std::to_string((k * 37 + n) % 256));
    const auto list = [&](size_t at, const std::string& spoiled) {
      std::string t = "[";
      for (size_t k = 0; k < n; ++k) t += (k ? "," : "") + (k == at ? spoiled : elems[k]);
      return t + "]";
    };
    texts.push_back(list(n, ""));
    for (size_t at : {size_t{0}, n / 2, n - 1}) {
      for (const char* spoiled : {"256", "01", "1 ", "", "1234", "a", "-1"})
        texts.push_back(list(at, spoiled));
    }
  }
  const auto reference = [](JsonReader& r) {
    Bytes out;
    r.read_seq([&] { out.push_back(r.read_byte()); });
    return out;
  };
  for (const auto& t : texts) {
    EXPECT_EQ(outcome(t, [](JsonReader& r) { return r.read_byte_vec(); }), outcome(t, reference))
        << t;
  }
  // The compact form's ways of finding separators agree with each other and
  // with the general reader, on texts held in buffers of their exact size.
  size_t taken = 0;
  for (const auto& t : texts) {
    if (t.empty() || t[0] != '[' || t.find(']') == std::string::npos) continue;
    const auto text = std::make_unique<char[]>(t.size());
    std::memcpy(text.get(), t.data(), t.size());
    const char* close = text.get() + t.find(']');
    const char* end = text.get() + t.size();
    const size_t room = static_cast<size_t>(close - text.get()) / 2 + 1;
    const auto read_with = [&](auto read) {
      std::vector<uint8_t> out(room);
      auto n = read(text.get() + 1, close, end, out.data());
      if (n) out.resize(*n);
      return n ? std::optional<Bytes>(Bytes(out.begin(), out.end())) : std::nullopt;
    };
    const std::optional<Bytes> portable = read_with(compact_bytes::read_portable);
    const Outcome general = outcome(t, reference);
    if (portable) {
      ++taken;
      EXPECT_TRUE(general.ok) << t;
      EXPECT_EQ(*portable, general.value) << t;
      EXPECT_EQ(general.offset, static_cast<size_t>(close - text.get()) + 1) << t;
    }
#if WYT_JSON_SSE2
    EXPECT_EQ(read_with(compact_bytes::read_sse2), portable) << t;
#endif
  }
  // Every unspoiled long list at least is the writer's form.
  EXPECT_GE(taken, 70u);
  // Without budget for one more level the compact form is refused as well.
  std::string deep(126, '[');
  deep += "[1,2]";
  const auto nested = [](JsonReader& r) {
    std::vector<std::unique_ptr<JsonReader::Level>> levels;
    for (int i = 0; i < 127; ++i) {
      levels.push_back(std::make_unique<JsonReader::Level>(r));
      if (i < 126) r.advance();
    }
    return r.read_byte_vec();
  };
  const Outcome refused = outcome(deep, nested);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.kind, JsonErrorKind::RecursionLimit);
  EXPECT_EQ(refused.offset, 126u);
}

// A string reads the same whichever scan finds its end: the 16-byte one where
// SSE2 is present and the portable one.
TEST(JsonValue, StringsReadAlikeByEitherScan) {
  std::vector<std::string> texts;
  for (size_t len = 0; len <= 40; ++len) {
    const std::string filler(len, 'a');
    for (size_t at = 0; at <= len; ++at) {
      for (const char* special : {"\"", "\\n", "\\u00e9", "\\ud83d\\ude00", "\\q", "\x01", "\x1f",
                                  " ", "\x7f", "\xc3\xa9", "\x80", "\xff", "\\"}) {
        const std::string body = filler.substr(0, at) + special + filler.substr(at);
        texts.push_back("\"" + body + "\"");
        texts.push_back("\"" + body);  // no closing quote
      }
    }
  }
  for (const StringMode mode : {StringMode::Text, StringMode::Bytes}) {
    const auto read_with = [mode](auto scan) {
      return [mode, scan](JsonReader& r) {
        const std::string_view s = scan(r, mode);
        return Bytes(s.begin(), s.end());
      };
    };
    const auto wide = read_with([](JsonReader& r, StringMode m) { return r.read_string_raw(m); });
    const auto portable =
        read_with([](JsonReader& r, StringMode m) { return r.read_string_raw<false>(m); });
    for (const auto& t : texts) EXPECT_EQ(outcome(t, wide), outcome(t, portable)) << t;
  }
}

TEST(JsonValue, NestingBudget) {
  // 127 open containers are accepted, the 128th refused.
  JsonReader r("");
  std::vector<std::unique_ptr<JsonReader::Level>> levels;
  for (int i = 0; i < 127; ++i) levels.push_back(std::make_unique<JsonReader::Level>(r));
  EXPECT_THROW(JsonReader::Level extra(r), JsonReadError);
  levels.pop_back();
  EXPECT_NO_THROW(JsonReader::Level again(r));
  levels.clear();
  EXPECT_EQ(r.budget(), 128);
  // A rejected nested reader gives its unit back.
  JsonReader q("[[1],[256]]");
  EXPECT_THROW(q.read_tuple(2, [&](size_t) { (void)q.read_byte_vec(); }), JsonReadError);
  EXPECT_EQ(q.budget(), 128);
}

TEST(JsonValue, SkipHasNoDepthLimit) {
  // 64 MiB of nesting in a skipped value: read without recursion.
  const auto skip_whole = [](JsonReader& r) {
    r.skip_value();
    if (r.peek_ws() >= 0) r.fail(JsonErrorKind::TrailingCharacters);
  };
  const size_t depth = size_t{32} << 20;
  std::string text;
  text.reserve(2 * depth);
  text.append(depth, '[');
  text.append(depth, ']');
  EXPECT_TRUE(run(text, skip_whole));
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += R"({"a":[)";
  for (int i = 0; i < 100000; ++i) objects += "]}";
  EXPECT_TRUE(run(objects, skip_whole));
  objects[objects.size() - 1] = ']';  // mismatched closer
  EXPECT_FALSE(run(objects, skip_whole));
}

TEST(JsonValue, SkipChecksTheGrammar) {
  for (const char* text :
       {"1", "-0.5e+3", "\"\\uDC00\"", "[]", "{}", "[1,[2,{\"a\":null}]]", "1e400"}) {
    EXPECT_TRUE(run(text, [](JsonReader& r) { r.skip_value(); })) << text;
  }
  for (const char* text : {"", "[", "[1,]", "{\"a\"}", "{\"a\":}", "{,}", "[1 2]", "01", "+1",
                           "nul", "\"\t\"", "{1:2}", "[}", "{\"a\":1]", "1.", "-", "\"\\q\""}) {
    EXPECT_FALSE(run(text, [](JsonReader& r) { r.skip_value(); })) << text;
  }
}

TEST(JsonValue, Floats) {
  auto f32 = [](std::string_view text) {
    JsonReader r(text);
    return r.read_f32();
  };
  EXPECT_EQ(f32("1"), 1.0f);
  EXPECT_EQ(f32("-2.5"), -2.5f);
  EXPECT_EQ(f32("16777217"), 16777216.0f);
  EXPECT_EQ(f32("1e39"), std::numeric_limits<float>::infinity());
  EXPECT_EQ(f32("-1e39"), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(f32("1e-50"), 0.0f);
  EXPECT_TRUE(std::signbit(f32("-0")));
  EXPECT_EQ(f32("1e-45"), std::bit_cast<float>(uint32_t{1}));
  EXPECT_EQ(f32("100000000000000000000000000000"), 1e29f);
  // Converted from the decimal text, not through a 64-bit float: this value
  // rounds differently when narrowed from the nearest double.
  const float tricky = std::bit_cast<float>(uint32_t{0x15ae43fd});
  EXPECT_EQ(f32("7.038531e-26"), tricky);
  EXPECT_NE(static_cast<float>(7.038531e-26), tricky);
  EXPECT_THROW(f32("1e400"), JsonReadError);
  EXPECT_THROW(f32("null"), JsonReadError);
  EXPECT_THROW(f32("\"1\""), JsonReadError);
}

TEST(JsonValue, CharAndStrings) {
  auto chr = [](std::string_view text) {
    JsonReader r(text);
    return r.read_char();
  };
  EXPECT_EQ(chr("\"a\""), U'a');
  EXPECT_EQ(chr("\"\xC3\xA9\""), U'\u00e9');
  EXPECT_EQ(chr("\"\\u00e9\""), U'\u00e9');
  EXPECT_EQ(chr("\"\xF0\x9F\x98\x80\""), U'\U0001F600');
  EXPECT_EQ(chr("\"\\u0000\""), U'\0');
  for (const char* bad : {"\"\"", "\"ab\"", "\"e\\u0301\"", "\"\xC3\"", "\"\xED\xA0\x80\"", "1"}) {
    EXPECT_THROW(chr(bad), JsonReadError) << bad;
  }
  JsonReader r(R"("\u0041\u00e9\uD83D\uDE00\/")");
  EXPECT_EQ(r.read_string(), "A\xC3\xA9\xF0\x9F\x98\x80/");
}

TEST(JsonValue, EntryTurnsEveryOutcomeIntoAResult) {
  struct Row {
    const char* name;
    std::string_view text;
    bool positioned;
    void (*body)(JsonReader&);
    ErrorCode code;  // kUnknown: read
    const char* message;
  };
  const Row rows[] = {
      {"read", "[1]", true, [](JsonReader& r) { (void)r.read_byte_vec(); }, ErrorCode::kUnknown,
       ""},
      {"refused at its place", "\n [1,", true, [](JsonReader& r) { (void)r.read_byte_vec(); },
       ErrorCode::kDataLoss, "EOF while parsing a list at line 2 column 5"},
      {"refused, place not asked for", "\n [1,", false,
       [](JsonReader& r) { (void)r.read_byte_vec(); }, ErrorCode::kDataLoss,
       "EOF while parsing a list"},
      {"refused without detail", "1 2", false,
       [](JsonReader& r) {
         (void)r.read_u32();
         if (r.peek_ws() >= 0) r.fail(JsonErrorKind::TrailingCharacters);
       },
       ErrorCode::kDataLoss, "trailing characters"},
      {"refused with no place in the text", "1", true,
       [](JsonReader&) {
         throw JsonReadError{JsonErrorKind::InvalidLength, false, 0, "too long", false};
       },
       ErrorCode::kDataLoss, "too long"},
      {"memory exhausted", "1", true, [](JsonReader&) { throw std::bad_alloc(); },
       ErrorCode::kResourceExhausted, "memory exhausted while reading the list"},
      {"beyond what a string holds", "1", true,
       [](JsonReader&) { std::string().reserve(std::string().max_size() + 1); },
       ErrorCode::kResourceExhausted, "memory exhausted while reading the list"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got =
        read_json(row.text, {.what = "the list", .positioned = row.positioned}, [&](JsonReader& r) {
          row.body(r);
          return r.offset();
        });
    if (row.code == ErrorCode::kUnknown) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(*got, row.text.size());
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code, row.code);
    EXPECT_EQ(got.error().message, row.message);
  }
}

TEST(JsonValue, TolerantReadingPassesOnlyFatalRejections) {
  // A wrong-kind scalar is refused non-fatally and consumed: reading goes on.
  JsonReader r("[\"x\",7]");
  std::vector<uint32_t> got;
  r.read_seq([&] {
    uint32_t v = 0;
    if (!read_tolerantly([&] { v = r.read_u32(); })) v = 99;
    got.push_back(v);
  });
  EXPECT_EQ(got, (std::vector<uint32_t>{99, 7}));
  // A malformed token is fatal and leaves the reading.
  JsonReader bad("[[1x]]");
  bool fatal = false;
  try {
    bad.read_seq([&] { (void)read_tolerantly([&] { bad.skip_value(); }); });
  } catch (JsonReadError& e) {
    fatal = e.fatal;
  }
  EXPECT_TRUE(fatal);
}

}  // namespace
}  // namespace wyt_common::codec

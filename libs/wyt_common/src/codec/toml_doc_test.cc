/*
 * Compares the pretty writer's output byte for byte with expected text, then sends such output
 * back through the parser, and last tries the parser alone. Documents are built in memory from
 * small value helpers. The round trip ties both halves together: a string must come back equal,
 * with no key or table added. Refusals are checked by message as well.
 */
#include "libs/wyt_common/src/codec/toml_doc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wyt_common::config {
namespace {

TomlValue S(std::string s) { return TomlValue::of_string(std::move(s)); }
TomlValue I(int64_t i) { return TomlValue::of_integer(i); }
TomlValue A(TomlArray a) { return TomlValue::of_array(std::move(a)); }

// Wraps a non-table value as the only plain entry, so the result starts with "k = " and ends with
// a line break. A refused value is a non-fatal failure and gives "", so the caller's loop goes on.
std::string render_one(const TomlValue& v) {
  auto r = render_pretty_toml({{"k", v}});
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : "";
}

TEST(TomlWriter, StringForms) {
  struct Case {
    std::string in;
    std::string out;
  };
  // A quote at the end would run into the closing quotes, so "ends'" becomes a basic string while
  // "it's" stays a literal. TOML drops a line break right after opening triple quotes: the writer
  // adds one for that, so "\nleading break" shows two and the reader keeps the second.
  const Case cases[] = {
      {"", "k = ''\n"},
      {"plain text", "k = 'plain text'\n"},
      {"tab\there", "k = 'tab\there'\n"},                  // tab stays literal
      {"back\\slash \"q\"", "k = 'back\\slash \"q\"'\n"},  // literal needs no escapes
      {"it's", "k = '''it's'''\n"},
      {"'lead", "k = ''''lead'''\n"},
      {"two\nlines", "k = '''\ntwo\nlines'''\n"},
      {"\nleading break", "k = '''\n\nleading break'''\n"},
      {"ends'", "k = \"ends'\"\n"},
      {"a'''b", "k = \"a'''b\"\n"},
      {"a'''\nb", "k = \"\"\"\na'''\nb\"\"\"\n"},
      {"bell\x07", "k = \"bell\\u0007\"\n"},
      {"del\x7F", "k = \"del\\u007F\"\n"},
      {"cr\r\nlf", "k = \"\"\"\ncr\\r\nlf\"\"\"\n"},
      {"c1\xC2\x85", "k = \"c1\xC2\x85\"\n"},  // C1 is raw in basic strings
      {"q\"\\\b\f\x1F'", "k = \"q\\\"\\\\\\b\\f\\u001F'\"\n"},
      {"\xC3\xA9t\xC3\xA9", "k = '\xC3\xA9t\xC3\xA9'\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_one(S(c.in)), c.out) << c.in;
}

TEST(TomlWriter, KeysScalarsAndArrays) {
  // The inner [1, 2] of "pair" keeps the same four spaces as its parent. The second line of "b\nc"
  // gets none, as they would become part of the string.
  TomlTable doc = {
      {"bare-key_1", I(-42)},
      {"with space", TomlValue::of_boolean(true)},
      {"", TomlValue::of_boolean(false)},
      {"\xC3\xA9", I(0)},
      {"q\"k", I(1)},
      {"empty", A({})},
      {"one", A({I(7)})},
      {"many", A({I(1), I(2)})},
      {"pair", A({A({I(1), I(2)}), A({I(3)})})},
      {"empty_pair", A({A({}), A({})})},
      {"strings", A({S("a"), S("b\nc")})},
  };
  auto r = render_pretty_toml(doc);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r,
            "bare-key_1 = -42\n"
            "\"with space\" = true\n"
            "\"\" = false\n"
            "\"\xC3\xA9\" = 0\n"
            "\"q\\\"k\" = 1\n"
            "empty = []\n"
            "one = [7]\n"
            "many = [\n    1,\n    2,\n]\n"
            "pair = [\n    [\n    1,\n    2,\n],\n    [3],\n]\n"
            "empty_pair = [\n    [],\n    [],\n]\n"
            "strings = [\n    'a',\n    '''\nb\nc''',\n]\n");
}

TEST(TomlWriter, TablesComeLastAfterABlankLine) {
  // The plain entry is given second but has to come first: after "[first]" it would be read back
  // as part of that table.
  TomlTable doc = {
      {"first", TomlValue::of_table({{"a", S("b")}, {"x y", S("z")}})},
      {"plain", I(1)},
      {"empty", TomlValue::of_table({})},
  };
  auto r = render_pretty_toml(doc);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "plain = 1\n\n[first]\na = 'b'\n\"x y\" = 'z'\n\n[empty]\n");
}

TEST(TomlWriter, RefusesWhatItCannotWriteFaithfully) {
  // 0xFF occurs in no UTF-8 text, and C0 AF is an overlong form of "/". The last two documents
  // hold valid text and fail for their shape.
  const TomlTable bad[] = {
      {{"k", S("bad\xFF")}},
      {{"bad\xFF", S("v")}},
      {{"t", TomlValue::of_table({{"v", S("\xC0\xAF")}})}},
      {{"t", TomlValue::of_table({{"inner", TomlValue::of_table({})}})}},
      {{"a", A({TomlValue::of_table({})})}},
  };
  for (const auto& doc : bad) {
    auto r = render_pretty_toml(doc);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Failed to serialize configuration data into TOML");
  }
}

// Whatever text a field holds, writing and reading back gives the same text
// and never creates keys or tables of its own.
TEST(TomlWriter, HostileStringsRoundTrip) {
  // The string with a NUL is given its length, or it would end there. "bom" is a literal of its
  // own because its "b" would otherwise extend the hex escape before it.
  std::vector<std::string> corpus = {
      "",
      "'",
      "''",
      "'''",
      "''''",
      "\"",
      "\"\"\"",
      "\\",
      "\\\"",
      "a'''\n[socks]\nproxy='evil",
      "x\"\"\"\ny = 1\n",
      "\n",
      "\n\n",
      "\r",
      "\r\n",
      "\t",
      std::string("nul\0in", 6),
      "\x7F",
      "\xC2\x80\xC2\x9F",
      "\xEF\xBB\xBF"
      "bom",
      "]\n[options]\na = 'b'",
      "#comment",
      "a = 'b'",
      "\\u0041",
      "''' '''",
      "end\\",
      "end\"",
      "end''",
      "\"\n'",
      "\xF0\x9F\x98\x80",
  };
  // Adds each ASCII character between two letters. The counter is unsigned so that it can reach
  // 0x80 and end the loop.
  for (unsigned char c = 0; c < 0x80; ++c) corpus.push_back(std::string("c") + char(c) + "c");
  for (const auto& s : corpus) {
    // The array has two elements because a single one would be written as "[x]" on the key's own
    // line.
    TomlTable doc = {
        {"v", S(s)}, {"arr", A({S(s), S(s)})}, {"options", TomlValue::of_table({{s, S(s)}})}};
    auto text = render_pretty_toml(doc);
    ASSERT_TRUE(text.ok()) << s;
    auto back = parse_toml(*text);
    ASSERT_TRUE(back.ok()) << *text;
    // Text that broke out of its quotes would show here: the "[socks]" string would add a table.
    ASSERT_EQ(back->size(), 3u) << *text;
    const TomlValue* v = toml_find(*back, "v");
    ASSERT_TRUE(v && v->is_string());
    EXPECT_EQ(v->string, s);
    const TomlValue* arr = toml_find(*back, "arr");
    ASSERT_TRUE(arr && arr->is_array() && arr->array.size() == 2);
    EXPECT_EQ(arr->array[1].string, s);
    const TomlValue* opts = toml_find(*back, "options");
    ASSERT_TRUE(opts && opts->is_table() && opts->table.size() == 1) << *text;
    EXPECT_EQ(opts->table[0].key, s);
    EXPECT_EQ(opts->table[0].value.string, s);
  }
}

TEST(TomlParser, KindsAndFailures) {
  auto r = parse_toml(
      "s = 'x'\ni = -3\nf = 1.5\nb = true\nd = 1979-05-27T07:32:00Z\nt = 07:32:00\n"
      "a = [1, 'x']\nit = { k = 1 }\n[sec]\nk = 2\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(toml_find(*r, "s")->kind, TomlValue::Kind::String);
  EXPECT_EQ(toml_find(*r, "i")->integer, -3);
  EXPECT_EQ(toml_find(*r, "f")->kind, TomlValue::Kind::Float);
  EXPECT_TRUE(toml_find(*r, "b")->boolean);
  EXPECT_EQ(toml_find(*r, "d")->kind, TomlValue::Kind::DateTime);
  EXPECT_EQ(toml_find(*r, "t")->kind, TomlValue::Kind::DateTime);
  EXPECT_EQ(toml_find(*r, "a")->array.size(), 2u);
  EXPECT_TRUE(toml_find(*r, "it")->is_table());
  EXPECT_EQ(toml_find(toml_find(*r, "sec")->table, "k")->integer, 2);
  EXPECT_TRUE(parse_toml("").ok());

  // 9223372036854775808 is one above the largest signed 64-bit integer. TOML 1.0 allows neither a
  // line break between the entries of an inline table nor the "\e" escape.
  for (const char* bad :
       {"k = ", "k = 1\nk = 2\n", "[s]\na = 1\n[s]\n", "[s]\na = 1\na = 2\n",
        "k = 9223372036854775808", "k = { a = 1,\n b = 2 }", "k = \"\\e\"", "\xEF\xBB\xBFk = 1"}) {
    auto p = parse_toml(bad);
    ASSERT_FALSE(p.ok()) << bad;
    EXPECT_EQ(p.error().message, "Bad TOML data");
  }
}

}  // namespace
}  // namespace wyt_common::config

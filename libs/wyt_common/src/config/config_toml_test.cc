/*
 * Tests the TOML form of the three configuration records in both directions. Golden texts pin the
 * exact output and are read back to the same record; tables of small documents show which wrong
 * values fall back to defaults and which make a read fail. Each Config2 text is read in two ways
 * that must agree. The last part writes records full of awkward texts to temporary files and lets
 * Python's tomllib read them, so that a mistake shared by this library's own writer and reader
 * still shows up.
 */
#include "libs/wyt_common/src/config/config_toml.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "libs/wyt_common/src/config/config_file.h"

namespace wyt_common::config {
namespace {

std::string render(const TomlTable& doc) {
  auto r = render_pretty_toml(doc);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : "";
}

Config read_config(const std::string& text) {
  auto r = read_config_text<Config>(text, config_from_toml);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? *r : Config{};
}
// The record as its creation load reads it: the options read apart from the
// document as it is taken apart.
Result<Config2> read_config2_taking(const std::string& text) {
  TomlStringTable options;
  // The key must be set before parsing, as it names the table to be set apart. The same object
  // then goes to config2_from_toml_taking, which moves the strings out of it.
  options.key = "options";
  auto doc = parse_config_text_taking(text, options);
  if (!doc) return doc.error();
  return config2_from_toml_taking(*doc, options);
}
// Reads `text` both ways, which must agree.
Result<Config2> read_config2_result(const std::string& text) {
  auto r = read_config_text<Config2>(text, config2_from_toml);
  auto taken = read_config2_taking(text);
  EXPECT_EQ(taken.ok(), r.ok()) << text;
  if (taken.ok() && r.ok()) {
    EXPECT_EQ(*taken, *r) << text;
  } else if (!taken.ok() && !r.ok()) {
    EXPECT_EQ(taken.error().message, r.error().message) << text;
  }
  return r;
}
Config2 read_config2(const std::string& text) {
  auto r = read_config2_result(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? *r : Config2{};
}
LocalConfig read_local(const std::string& text) {
  auto r = read_config_text<LocalConfig>(text, local_config_from_toml);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? *r : LocalConfig{};
}

// --- Config -----------------------------------------------------------------

TEST(ConfigToml, GoldenTextsRoundTrip) {
  Config fresh;
  // This text must not turn up in the output, because id is read but not written.
  fresh.id = "never written";
  fresh.enc_id = "00AbC+/=";
  const std::string fresh_text =
      "enc_id = '00AbC+/='\n"
      "password = ''\n"
      "salt = ''\n"
      "key_pair = [\n    [],\n    [],\n]\n"
      "key_confirmed = false\n"
      "\n[keys_confirmed]\n";
  EXPECT_EQ(render(config_to_toml(fresh)), fresh_text);
  // The text holds no id, so the record read back equals this one only once its id is empty.
  fresh.id.clear();
  EXPECT_EQ(read_config(fresh_text), fresh);

  Config full;
  full.enc_id = "00x";
  full.password = "01pw";
  full.salt = "s'alt";
  full.key_pair = {Bytes{1, 255}, Bytes{0}};
  full.key_confirmed = true;
  full.keys_confirmed = {{"b key", false}, {"a", true}};
  // Shows the layout rules of the writer: an array of two or more elements is spread over lines,
  // while one of a single element stays on its line. A text with a single quote moves to triple
  // quotes, a key with a space gets double quotes, and the map puts "a" ahead of "b key" although
  // it was filled the other way round.
  const std::string full_text =
      "enc_id = '00x'\n"
      "password = '01pw'\n"
      "salt = '''s'alt'''\n"
      "key_pair = [\n    [\n    1,\n    255,\n],\n    [0],\n]\n"
      "key_confirmed = true\n"
      "\n[keys_confirmed]\n"
      "a = true\n"
      "\"b key\" = false\n";
  EXPECT_EQ(render(config_to_toml(full)), full_text);
  EXPECT_EQ(read_config(full_text), full);
}

TEST(ConfigToml, FieldsAreReadLeniently) {
  struct Case {
    std::string text;
    Config expect;
  };
  Config base;
  base.enc_id = "e";
  base.salt = "s";
  Config pair = base;
  pair.key_pair = {Bytes{1, 2}, Bytes{3}};
  Config legacy = base;
  legacy.id = "abc";
  Config keys = base;
  keys.keys_confirmed = {{"k", true}, {"j", false}};
  // Stands in front of every case, so each one also shows that the neighbouring fields survive a
  // bad value. Plain keys have to come before any table header.
  const std::string ok_tail = "enc_id = 'e'\nsalt = 's'\n";
  // For key_pair only the exact shape counts: two arrays of integers from 0 to 255. A third array,
  // 256, -1, 1.5 or a bare 3 leaves both halves empty, even where the other half was good. Key
  // names are matched by case, so ID and Enc_id are skipped as unknown.
  const Case cases[] = {
      {ok_tail + "key_confirmed = 'x'\n", base},
      {ok_tail + "key_confirmed = 1\n", base},
      {ok_tail + "password = 7\n", base},
      {ok_tail + "password = ['a']\n", base},
      {ok_tail + "password = 1979-05-27\n", base},
      {ok_tail + "key_pair = [[1, 2], [3]]\n", pair},
      {ok_tail + "key_pair = [[1, 2], [3], []]\n", base},
      {ok_tail + "key_pair = [[1, 256], [3]]\n", base},
      {ok_tail + "key_pair = [[1, -1], [3]]\n", base},
      {ok_tail + "key_pair = [[1, 1.5], [3]]\n", base},
      {ok_tail + "key_pair = [[1, 2], 3]\n", base},
      {ok_tail + "key_pair = 'ab'\n", base},
      {ok_tail + "id = 'abc'\n", legacy},
      {ok_tail + "ID = 'abc'\nEnc_id = 'z'\nnewer = { a = [1] }\n", base},
      {ok_tail + "keys_confirmed = { k = true, j = false }\n", keys},
      {ok_tail + "[keys_confirmed]\nk = true\nj = false\n", keys},
      {ok_tail + "[keys_confirmed]\nk = true\nj = 'no'\n", base},
      {ok_tail + "keys_confirmed = [true]\n", base},
  };
  for (const auto& c : cases) EXPECT_EQ(read_config(c.text), c.expect) << c.text;
}

// --- Config2 ----------------------------------------------------------------

TEST(Config2Toml, GoldenTextsRoundTrip) {
  const std::string default_text =
      "rendezvous_server = ''\nnat_type = 0\nserial = 0\nunlock_pin = ''\n"
      "trusted_devices = ''\n\n[options]\n";
  EXPECT_EQ(render(config2_to_toml(Config2{})), default_text);
  EXPECT_EQ(read_config2(default_text), Config2{});

  Config2 proxy;
  // An address alone is enough for a proxy; the empty username and password must still be written.
  proxy.socks = Socks5Server{"10.0.0.5:1080", "", ""};
  const std::string proxy_text =
      "rendezvous_server = ''\nnat_type = 0\nserial = 0\nunlock_pin = ''\n"
      "trusted_devices = ''\n\n[socks]\nproxy = '10.0.0.5:1080'\nusername = ''\npassword = ''\n"
      "\n[options]\n";
  EXPECT_EQ(render(config2_to_toml(proxy)), proxy_text);
  EXPECT_EQ(read_config2(proxy_text), proxy);

  Config2 full;
  full.rendezvous_server = "rs.example:21116";
  full.nat_type = 2;
  full.serial = -5;
  full.unlock_pin = "00pin";
  full.trusted_devices = "00td";
  full.socks = Socks5Server{"p", "u", "00pw"};
  // The second value imitates the start of a socks table. If it were written unquoted or cut at
  // its quotes, reading back would give the proxy 'evil' instead of "p".
  full.options = {{"a", "b"}, {"x", "a'''\n[socks]\nproxy='evil"}, {"z key", ""}};
  // The value of x holds both ''' and line breaks, so it is written between """ marks. TOML drops
  // a line break directly after the opening marks, which is why the one written there does not
  // become part of the value.
  const std::string full_text =
      "rendezvous_server = 'rs.example:21116'\nnat_type = 2\nserial = -5\n"
      "unlock_pin = '00pin'\ntrusted_devices = '00td'\n"
      "\n[socks]\nproxy = 'p'\nusername = 'u'\npassword = '00pw'\n"
      "\n[options]\na = 'b'\nx = \"\"\"\na'''\n[socks]\nproxy='evil\"\"\"\n\"z key\" = ''\n";
  EXPECT_EQ(render(config2_to_toml(full)), full_text);
  EXPECT_EQ(read_config2(full_text), full);

  // The text written without a document is the same, with the sealed texts
  // in the secrets' places.
  for (const Config2& c : {Config2{}, proxy, full}) {
    Config2 sealed = c;
    // An empty PIN stays empty; any other is swapped for a different text, so output that still
    // used the PIN of the record would not match.
    sealed.unlock_pin = c.unlock_pin.empty() ? "" : "00sealed-pin";
    // The line break and the quote make this writer choose a quoting form too, and it must choose
    // the same one as the document writer.
    if (sealed.socks) sealed.socks->password = "00sealed\npw'";
    // The record with its original secrets goes in together with the replacement texts. The result
    // is compared with rendering the record that already holds those texts.
    auto text = config2_toml_text(c, sealed.unlock_pin,
                                  sealed.socks ? sealed.socks->password : std::string());
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, render(config2_to_toml(sealed)));
  }
  Config2 bad = full;
  // TOML text must be UTF-8 and 0xFF never occurs in it, so the write has to fail rather than
  // store a file that cannot be read.
  bad.options["\xFF"] = "";
  EXPECT_FALSE(config2_toml_text(bad, "", "").ok());
}

TEST(Config2Toml, ScalarsAndOptionsAreLenient) {
  struct Case {
    std::string text;
    Config2 expect;
  };
  Config2 base;
  base.unlock_pin = "p";
  Config2 opts = base;
  opts.options = {{"a", "b"}};
  Config2 nat = base;
  nat.nat_type = 1;
  Config2 lim = base;
  lim.serial = -2147483648;
  lim.nat_type = 2147483647;
  // Goes first in each text; after an [options] header the same line would be read as an option.
  const std::string tail = "unlock_pin = 'p'\n";
  // Both limits of int32 are accepted, and one above gives 0. The value 4294967296 checks the far
  // side, though cutting it to 32 bits would give 0 as well; 2147483648 is the case that would
  // turn negative. [options.sub] and a.b both place a table among the options, which empties the
  // map just as n = 1 does. An options key inside [other] is a different key and changes nothing.
  const Case cases[] = {
      {tail + "nat_type = '1'\n", base},
      {tail + "nat_type = 1\n", nat},
      {tail + "nat_type = 1.0\n", base},
      {tail + "serial = 4294967296\n", base},
      {tail + "serial = 2147483648\n", base},
      {tail + "serial = -2147483648\nnat_type = 2147483647\n", lim},
      {tail + "rendezvous_server = 5\n", base},
      {tail + "[options]\na = 'b'\n", opts},
      {tail + "[options]\na = 'b'\nn = 1\n", base},
      {tail + "options = 'a'\n", base},
      {tail + "options = ['a']\n", base},
      {tail + "other = 1\n[other_table]\nz = 1\n", base},
      {tail + "options = { a = 'b' }\n", opts},
      {tail + "[options]\na = 'b'\n[options.sub]\nc = 'd'\n", base},
      {tail + "[options]\na.b = 'c'\n", base},
      {tail + "[options]\n", base},
      {"\xEF\xBB\xBF" + tail + "[options]\na = 'b'\n", opts},
      {tail + "[options]\n\"a\" = 'b'\n[other]\noptions = 'x'\n", opts},
  };
  for (const auto& c : cases) EXPECT_EQ(read_config2(c.text), c.expect) << c.text;
}

TEST(Config2Toml, SocksIsStrictAboutItsShape) {
  struct Case {
    std::string text;
    std::optional<std::optional<Socks5Server>> expect;  // outer empty: the read fails
  };
  // The inner optional is spelled out so that the outer one is filled; a plain nullopt leaves the
  // outer one empty, which here means that the read fails. [[socks]] is an array holding one
  // table, so its first element is no string and the proxy is empty. The last two cases repeat a
  // key, which TOML forbids.
  const Case cases[] = {
      {"socks = { proxy = 'p', username = 'u', password = 'w', extra = 1 }\n",
       std::optional<Socks5Server>(Socks5Server{"p", "u", "w"})},
      {"[socks]\nproxy = 1\n", std::optional<Socks5Server>(Socks5Server{})},
      {"socks = []\n", std::optional<Socks5Server>(Socks5Server{})},
      {"socks = ['p', 'u']\n", std::optional<Socks5Server>(Socks5Server{"p", "u", ""})},
      {"socks = ['p', 2, 'w']\n", std::optional<Socks5Server>(Socks5Server{"p", "", "w"})},
      {"[[socks]]\nproxy = 'p'\n", std::optional<Socks5Server>(Socks5Server{})},
      {"socks = ['p', 'u', 'w', 'x']\n", std::nullopt},
      {"socks = 5\n", std::nullopt},
      {"socks = 1.5\n", std::nullopt},
      {"socks = true\n", std::nullopt},
      {"socks = 'x'\n", std::nullopt},
      {"socks = 1979-05-27\n", std::nullopt},
      {"[socks]\nproxy = 'a'\nproxy = 'b'\n", std::nullopt},
      {"serial = 1\nserial = 2\n", std::nullopt},
  };
  for (const auto& c : cases) {
    // The PIN in front shows that an odd but accepted proxy does not disturb the other fields.
    auto r = read_config2_result("unlock_pin = 'p'\n" + c.text);
    if (!c.expect) {
      // ASSERT is needed in both branches: the next lines read the error or the value, and only
      // one of them exists.
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().message, "Bad TOML data");
    } else {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(r->socks, *c.expect) << c.text;
      EXPECT_EQ(r->unlock_pin, "p");
    }
  }
}

// --- LocalConfig ------------------------------------------------------------

TEST(LocalConfigToml, GoldenTextsRoundTrip) {
  // Even an untouched record writes its four zeros and both empty tables, so reading the text back
  // meets every key.
  const std::string default_text =
      "remote_id = ''\nkb_layout_type = ''\nsize = [\n    0,\n    0,\n    0,\n    0,\n]\n"
      "fav = []\n\n[options]\n\n[ui_flutter]\n";
  EXPECT_EQ(render(local_config_to_toml(LocalConfig{})), default_text);
  EXPECT_EQ(read_local(default_text), LocalConfig{});

  LocalConfig full;
  full.remote_id = "123";
  full.kb_layout_type = "ISO";
  // Includes both limits of int32, which must pass the reader's range check and come back
  // unchanged.
  full.size = {-1, 2, 2147483647, -2147483648};
  full.fav = {"1"};
  full.options = {{"lang", ""}};
  full.ui_flutter = {{"w", "h\nx"}};
  const std::string full_text =
      "remote_id = '123'\nkb_layout_type = 'ISO'\n"
      "size = [\n    -1,\n    2,\n    2147483647,\n    -2147483648,\n]\nfav = ['1']\n"
      "\n[options]\nlang = ''\n\n[ui_flutter]\nw = '''\nh\nx'''\n";
  EXPECT_EQ(render(local_config_to_toml(full)), full_text);
  EXPECT_EQ(read_local(full_text), full);
}

TEST(LocalConfigToml, FieldsAreReadLeniently) {
  LocalConfig base;
  base.remote_id = "r";
  base.fav = {"a", "b"};
  LocalConfig sized = base;
  sized.size = {1, 2, 3, 4};
  const std::string tail = "remote_id = 'r'\nfav = ['a', 'b']\n";
  struct Case {
    std::string text;
    LocalConfig expect;
  };
  // One element of the wrong type empties the whole list, yet remote_id from the same text is
  // kept.
  LocalConfig nofav = base;
  nofav.fav.clear();
  // The size cases all expect four zeros: a wrong count, a number one above the int32 limit or a
  // quoted 4 rejects the array as a whole, so the valid 1, 2, 3 are not stored.
  const Case cases[] = {
      {tail + "size = [1, 2, 3, 4]\n", sized},
      {tail + "size = [1, 2, 3]\n", base},
      {tail + "size = [1, 2, 3, 4, 5]\n", base},
      {tail + "size = [1, 2, 3, 2147483648]\n", base},
      {tail + "size = [1, 2, 3, '4']\n", base},
      {tail + "size = 4\n", base},
      {"remote_id = 'r'\nfav = ['a', 1]\n", nofav},
      {"remote_id = 'r'\nfav = 'a'\n", nofav},
      {tail + "unknown = 1\n[ui_flutter]\nk = 2\n", base},
  };
  for (const auto& c : cases) EXPECT_EQ(read_local(c.text), c.expect) << c.text;
}

TEST(ConfigToml, TraceTextMasksSecrets) {
  Config c;
  c.id = "123";
  c.password = "hunter2-password";
  c.salt = "pepper-salt";
  // The first half is the secret one. Its bytes would print as decimal numbers, so a leak would
  // show as 171 for 0xAB; the second half, 9, is meant to be visible.
  c.key_pair = {Bytes{0xAB, 0xCD, 0xEF}, Bytes{9}};
  std::string t = config_debug_text(c);
  EXPECT_NE(t.find("id: \"123\""), std::string::npos) << t;
  EXPECT_NE(t.find("<masked>"), std::string::npos);
  EXPECT_EQ(t.find("hunter2"), std::string::npos);
  EXPECT_EQ(t.find("pepper"), std::string::npos);
  EXPECT_EQ(t.find("171"), std::string::npos);  // 0xAB
  EXPECT_NE(t.find("[9]"), std::string::npos);
}

// --- Read back by an independent parser ----------------------------------------

using nlohmann::json;

// Texts that each form of the writer must get right: quotes of both kinds and
// their runs, backslashes, line breaks where they start or end the text,
// control characters, TOML syntax, and multi-byte characters.
std::vector<std::string> hostile_texts() {
  return {"",
          " ",
          "'",
          "''",
          "'''",
          "''''",
          "a'b",
          "'lead",
          "trail'",
          "a'''b",
          "\"",
          "\"\"\"",
          "x\"\"\"y",
          "trail\"",
          "\\",
          "x\\",
          "\\n",
          "\\u0041",
          "a\nb",
          "\n",
          "\nlead",
          "trail\n",
          "'''\n'''",
          "\"\"\"\n\"\"\"",
          "line\n'",
          "\\\n",
          "\r\n",
          "a\rb",
          "\t",
          "tab\tin",
          std::string("nul\0in", 6),
          "\x01",
          "\x1f",
          "\x7f",
          "\x1b[31mred",
          "\xc2\x85",
          "\xc2\x9f",
          "\xe2\x80\xa8",
          "\xef\xbb\xbf",
          "\xc3\xbc",
          "\xf0\x9f\x98\x80",
          "# not a comment",
          "[section]",
          "[[array]]",
          "key = 'v'",
          "a.b",
          "a=b",
          "a b",
          "-_AZaz09"};
}

OptionMap hostile_map() {
  OptionMap m;
  std::vector<std::string> texts = hostile_texts();
  // Each text is once a key and once a value, with a different partner: the empty key gets entry
  // 7, "'lead", and the last keys wrap round to the start.
  for (size_t i = 0; i < texts.size(); ++i) m[texts[i]] = texts[(i + 7) % texts.size()];
  return m;
}

json json_of(const OptionMap& m) {
  // Starts as an object because a default json is null, which would not equal the {} of an empty
  // table.
  json j = json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

// The documents in `paths` as Python's own TOML reader (tomllib) gives them,
// as a JSON array; `problem` says why when they cannot be read.
json read_with_python(const std::vector<std::string>& paths, std::string& problem) {
  // A document that cannot be parsed becomes an object with the error text, so it fails its own
  // comparison and the others are still checked. With ensure_ascii the output is plain ASCII and
  // does not depend on the encoding of the child's output stream.
  static const char* kScript =
      "import json, sys, tomllib\n"
      "docs = []\n"
      "for path in sys.argv[1:]:\n"
      "    with open(path, 'rb') as f:\n"
      "        try:\n"
      "            docs.append(tomllib.load(f))\n"
      "        except tomllib.TOMLDecodeError as e:\n"
      "            docs.append({'unreadable': str(e)})\n"
      "sys.stdout.write(json.dumps(docs, ensure_ascii=True))\n";
  const char* python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  // These are pointers into the caller's strings, which outlive the call; execvp takes them as
  // non-const but does not change them. The array is built before the fork, so the child has
  // nothing left to allocate.
  std::vector<char*> argv = {const_cast<char*>(python), const_cast<char*>("-c"),
                             const_cast<char*>(kScript)};
  for (const auto& p : paths) argv.push_back(const_cast<char*>(p.c_str()));
  // execvp finds the end of the arguments by this null pointer.
  argv.push_back(nullptr);
  int out[2];
  // Close-on-exec shuts both original pipe ends in Python. The copy that dup2 makes as descriptor
  // 1 does not inherit the flag, so standard output stays open.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    problem = "no pipe";
    return {};
  }
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    ::execvp(python, argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  // Reads to the end before waiting for the child: a child blocked on a full pipe would never
  // exit. The end is seen only because the parent has already closed its own copy of the write
  // end.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Status 127 from the child means that Python could not be started; an import error for tomllib
  // also ends with a status other than 0.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    problem = std::string(python) + " (3.11 or later, for tomllib) did not run, status " +
              std::to_string(status);
    return {};
  }
  return json::parse(text);
}

// Documents written as the store writes them, each with what a reader must
// find in it, all read back by one run of Python.
class SecondParser : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/wyt-toml-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void add(const TomlTable& doc, json want, std::string what) {
    const std::string path = dir_ + "/" + std::to_string(paths_.size()) + ".toml";
    auto stored = atomic_write_file(path, doc);
    // Leaves only add, and does so before anything is pushed, so the three vectors keep the same
    // length after a failed write.
    ASSERT_TRUE(stored.ok()) << what << ": " << stored.error().message;
    paths_.push_back(path);
    wants_.push_back(std::move(want));
    whats_.push_back(std::move(what));
  }
  // `pick` selects what is compared of each document read back.
  void check(const std::function<json(const json&)>& pick = [](const json& j) { return j; }) {
    std::string problem;
    json back = read_with_python(paths_, problem);
    ASSERT_EQ(problem, "");
    // The loop below indexes back by the position of the path, so the counts must match first.
    ASSERT_EQ(back.size(), paths_.size());
    for (size_t i = 0; i < paths_.size(); ++i) {
      // The raw file is read only to be printed beside a mismatch, where it shows what was really
      // written.
      std::ifstream f(paths_[i], std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      EXPECT_EQ(pick(back[i]), wants_[i]) << whats_[i] << "\n" << text;
    }
  }

 private:
  std::string dir_;
  std::vector<std::string> paths_;
  std::vector<json> wants_;
  std::vector<std::string> whats_;
};

TEST_F(SecondParser, ReadsEveryRecordWithHostileKeysAndValuesAsWritten) {
  const std::vector<std::string> texts = hostile_texts();
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string what = json(texts[i]).dump();
    const std::string& t = texts[i];
    // Three entries further on, so that key and value differ: the empty text is paired with "''".
    const std::string& u = texts[(i + 3) % texts.size()];

    Config2 c2;
    c2.rendezvous_server = t;
    c2.nat_type = INT32_MIN;
    c2.serial = INT32_MAX;
    c2.unlock_pin = u;
    // Joining the two creates runs that the list itself lacks, such as "'" and "''''" giving five
    // quotes in a row.
    c2.trusted_devices = t + u;
    c2.socks = Socks5Server{t, u, t};
    // The expected options below are taken from this map rather than typed again, so they stay
    // right even if two of the keys were to coincide.
    c2.options = {{t, u}, {u + "x", t}};
    json want2 = {{"rendezvous_server", t},
                  {"nat_type", INT32_MIN},
                  {"serial", INT32_MAX},
                  {"unlock_pin", u},
                  {"trusted_devices", t + u},
                  {"socks", {{"proxy", t}, {"username", u}, {"password", t}}},
                  {"options", json_of(c2.options)}};
    add(config2_to_toml(c2), want2, "Config2 " + what);

    LocalConfig lc;
    lc.remote_id = t;
    lc.kb_layout_type = u;
    lc.size = {INT32_MIN, -1, 0, INT32_MAX};
    lc.fav = {t};
    lc.options = {{t, t}};
    lc.ui_flutter = {{u, t}};
    json want_local = {{"remote_id", t},
                       {"kb_layout_type", u},
                       {"size", {INT32_MIN, -1, 0, INT32_MAX}},
                       {"fav", {t}},
                       {"options", json_of(lc.options)},
                       {"ui_flutter", json_of(lc.ui_flutter)}};
    add(local_config_to_toml(lc), want_local, "LocalConfig " + what);

    Config c;
    c.enc_id = t;
    c.password = u;
    c.salt = t;
    // The added letter keeps the second key apart from u itself, so one more form of key is tried.
    c.keys_confirmed = {{t, true}, {u + "y", false}};
    json keys = json::object();
    for (const auto& [k, v] : c.keys_confirmed) keys[k] = v;
    // Compared as a whole document, so a key written in excess, such as an id, would fail here
    // too.
    json want = {{"enc_id", t},
                 {"password", u},
                 {"salt", t},
                 {"key_pair", {json::array(), json::array()}},
                 {"key_confirmed", false},
                 {"keys_confirmed", keys}};
    add(config_to_toml(c), want, "Config " + what);
  }
  // One run of Python reads the files of all rounds, instead of one process for each document.
  check();
}

TEST_F(SecondParser, ReadsWholeMapsListsAndKeyPairsAsWritten) {
  Config2 c2;
  c2.options = hostile_map();
  // The expected value is an array because the picker at the end returns one, holding just the
  // parts present in a document. For a Config2 that is the options alone.
  add(config2_to_toml(c2), json::array({json_of(c2.options)}), "Config2 options");

  LocalConfig lc;
  lc.fav = hostile_texts();
  lc.options = hostile_map();
  lc.ui_flutter = hostile_map();
  add(local_config_to_toml(lc),
      json::array({json(lc.fav), json_of(lc.options), json_of(lc.ui_flutter)}),
      "LocalConfig lists and maps");

  Config c;
  Bytes every_byte;
  // Counts in an int, because a uint8_t wraps from 255 to 0 and would never reach 256.
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<uint8_t>(b));
  // Covers each byte value once, an array of one element beside an empty one, and halves of 64 and
  // 32 equal bytes.
  const std::pair<Bytes, Bytes> pairs[] = {
      {every_byte, Bytes{7}}, {Bytes{0}, Bytes{}}, {Bytes(64, 255), Bytes(32, 0)}};
  for (const auto& pair : pairs) {
    c.key_pair = pair;
    json want = {json(std::vector<int>(pair.first.begin(), pair.first.end())),
                 json(std::vector<int>(pair.second.begin(), pair.second.end()))};
    add(config_to_toml(c), json::array({want}),
        "Config key pair of " + std::to_string(pair.first.size()));
  }
  check([](const json& doc) {
    json picked = json::array();
    // This order must match the arrays passed to add: a LocalConfig gives fav, options and
    // ui_flutter, while a Config gives only key_pair. Fields left at their defaults are not
    // compared.
    for (const char* key : {"fav", "options", "ui_flutter", "key_pair"})
      if (doc.contains(key)) picked.push_back(doc[key]);
    return picked;
  });
}

}  // namespace
}  // namespace wyt_common::config

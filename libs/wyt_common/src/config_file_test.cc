/*
 * Exercises the loading and atomic storing of TOML configuration files on real files below a
 * temporary home. The load tests put raw bytes on disk, load them through a small record and its
 * reader, and check both the value returned and the error lines captured in the fixture's log. The
 * store tests write a table and then look at contents, modes and directory listings, where a
 * leftover temporary file would show. The last two tests join both halves: they load a damaged
 * file first, then store over it and check that the old bytes survive.
 */
#include "libs/wyt_common/src/config_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "libs/wyt_common/src/testing/config_store_fixture.h"

namespace wyt_common::config {
namespace {

using testing::TempHome;

// A record of one text field, to exercise the machinery without a real record.
struct Note {
  // A failed load returns this default too, so an empty text alone does not tell failure from
  // success; the tests also look at the log.
  std::string text;
};
// A missing or non-string "text" leaves the default and unknown keys are ignored. A "poison" key
// of any type makes the reader refuse a document that parsed well, with the same text the tests
// expect for a syntax error.
Result<Note> read_note(const TomlTable& doc) {
  Note n;
  if (const TomlValue* v = toml_find(doc, "text"); v && v->is_string()) n.text = v->string;
  if (toml_find(doc, "poison")) return Err("Bad TOML data");
  return n;
}

class ConfigFile : public TempHome {
 protected:
  std::string path() const { return home() + "/dir/note.toml"; }
  Note load() { return load_config_file_at<Note>(path(), read_note); }
  // Keeps only Error entries, in the order logged, so records of other levels cannot upset the
  // exact comparisons.
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const auto& e : log_.entries())
      if (e.level == log::Level::Error) out.push_back(e.message);
    return out;
  }
};

TEST_F(ConfigFile, TemporaryNameReplacesTheExtension) {
  EXPECT_EQ(temporary_file_name("PelVarin Remote.toml", 512, 7, 1718000000123456789u),
            "PelVarin Remote.512_ThreadId(7)_1718000000123456789");
  // Only the last extension is dropped, so "a.b.toml" keeps "a.b". A name whose only dot comes
  // first counts as having no extension and stays whole.
  EXPECT_EQ(temporary_file_name("a.b.toml", 1, 2, 3), "a.b.1_ThreadId(2)_3");
  EXPECT_EQ(temporary_file_name(".toml", 1, 2, 3), ".toml.1_ThreadId(2)_3");
  EXPECT_EQ(temporary_file_name("noext", 1, 2, 3), "noext.1_ThreadId(2)_3");
}

TEST_F(ConfigFile, MissingFileIsSilentDefault) {
  EXPECT_EQ(load().text, "");
  // Looks at the entries of every level, not just errors: a file that does not exist yet must
  // leave no trace in the log.
  EXPECT_TRUE(log_.entries().empty());
}

TEST_F(ConfigFile, LoadFailuresLogOneExactLine) {
  struct Case {
    std::string content;
    std::string text;  // "" = loads fine
    std::string expect_value;
  };
  // One leading byte order mark is accepted, but a second is left in the text and breaks the
  // parse. Bytes that are not UTF-8 count as a read failure rather than bad TOML, even after a
  // valid line. An empty file is a valid document with no keys.
  const Case cases[] = {
      {"text = 'ok'\n", "", "ok"},
      {"\xEF\xBB\xBFtext = 'bom'\n", "", "bom"},
      {"\xEF\xBB\xBF\xEF\xBB\xBFtext = 'x'\n", "Bad TOML data", ""},
      {"text = 'x'\nunknown = [1, {a = 2}]\n", "", "x"},
      {"text = \n", "Bad TOML data", ""},
      {"text = 'a'\ntext = 'b'\n", "Bad TOML data", ""},
      {"text = 'x'\npoison = 1\n", "Bad TOML data", ""},  // the reader refuses it
      {"text = '\xFF'\n", "Failed to read configuration file", ""},
      {"text = 'x'\n\xC0\xAF", "Failed to read configuration file", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    // Also starts the windows of limited records afresh. Every round loads the same path, so an
    // error limited by path would otherwise be suppressed within five seconds of the last.
    log_.clear();
    write_file(path(), c.content);
    EXPECT_EQ(load().text, c.expect_value) << c.content;
    if (c.text.empty()) {
      EXPECT_TRUE(errors().empty()) << c.content;
    } else {
      // Comparing the whole vector demands exactly one error line, not merely a matching one.
      EXPECT_EQ(errors(), std::vector<std::string>{"Failed to load config '" + path() + "': " +
                                                   c.text})
          << c.content;
    }
  }
}

TEST_F(ConfigFile, UnopenableAndUnreadableFiles) {
  // A regular file where a directory should be: opening fails (not "missing").
  write_file(home() + "/dir", "x");
  // Opening a path that runs through a regular file gives ENOTDIR rather than ENOENT, so this must
  // log an error where a missing file logs none.
  EXPECT_EQ(load().text, "");
  EXPECT_EQ(errors(), std::vector<std::string>{"Failed to load config '" + path() +
                                               "': Failed to load configuration file"});
  log_.clear();
  // A directory where the file should be: it opens but cannot be read.
  std::string d = home() + "/d2/note.toml";
  ASSERT_EQ(::mkdir((home() + "/d2").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  EXPECT_EQ(load_config_file_at<Note>(d, read_note).text, "");
  EXPECT_EQ(errors(), std::vector<std::string>{"Failed to load config '" + d +
                                               "': Failed to read configuration file"});
}

TEST_F(ConfigFile, StoreCreatesDirectoriesAndPrivateFileWithoutLeftovers) {
  ::umask(022);
  std::string target = home() + "/a/b/c/note.toml";
  ASSERT_TRUE(atomic_write_file(target, {{"text", TomlValue::of_string("v")}}).ok());
  EXPECT_EQ(read_file(target), "text = 'v'\n");
  EXPECT_EQ(mode_of(target), 0600u);
  // A directory requested with mode 0777 under the umask 022 set above comes out as 0755. Without
  // that call the result would depend on the environment of the run.
  EXPECT_EQ(mode_of(home() + "/a/b/c"), 0755u);
  EXPECT_EQ(list_dir(home() + "/a/b/c"), std::vector<std::string>{"note.toml"});
  // Replacing keeps the mode even when the old file was looser.
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  ASSERT_TRUE(atomic_write_file(target, {{"text", TomlValue::of_string("w")}}).ok());
  EXPECT_EQ(read_file(target), "text = 'w'\n");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(list_dir(home() + "/a/b/c"), std::vector<std::string>{"note.toml"});
}

TEST_F(ConfigFile, StoreFailuresLeaveNoTemporaryFile) {
  // A non-empty directory where the file should be: the rename fails.
  std::string dir = home() + "/s";
  std::string target = dir + "/note.toml";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  write_file(target + "/keep", "k");
  auto r = atomic_write_file(target, {{"text", TomlValue::of_string("v")}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Failed to write configuration file");
  // A temporary file left beside the target after the failed rename would appear in this listing.
  EXPECT_EQ(list_dir(dir), std::vector<std::string>{"note.toml"});
  EXPECT_EQ(read_file(target + "/keep"), "k");

  // A file where the directory should be.
  write_file(home() + "/plainfile", "p");
  r = atomic_write_file(home() + "/plainfile/sub/note.toml", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Failed to create directory");

  // Text the form cannot hold: nothing is created at all.
  r = atomic_write_file(home() + "/t/note.toml", {{"text", TomlValue::of_string("\xFF")}});
  ASSERT_FALSE(r.ok());
  // The byte 0xFF never occurs in UTF-8, which TOML text must be, so the error comes from
  // serializing and not from the file system.
  EXPECT_EQ(r.error().message, "Failed to serialize configuration data into TOML");
  EXPECT_TRUE(list_dir(home() + "/t").empty());

  // These paths name no file inside a directory. The message quotes them as given, so the empty
  // path leaves two spaces in a row after the colon.
  for (const char* no_parent : {"", "/", "//"}) {
    r = atomic_write_file(no_parent, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message,
              std::string("Bad configuration directory: ") + no_parent + " is a root or prefix");
  }
}

TEST_F(ConfigFile, UnreadableFileIsMovedAsideOnceBeforeTheStore) {
  // The closing quote is missing, so the parse fails and the load below returns the default.
  write_file(path(), "text = 'damaged");
  EXPECT_EQ(load().text, "");
  ASSERT_TRUE(atomic_write_file(path(), {{"text", TomlValue::of_string("new")}}).ok());
  auto names = list_dir(home() + "/dir");
  // Must stop the test on a mismatch, as names[1] is read below. The indexes expect sorted order,
  // in which "note.toml" precedes any longer name that begins with it.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "note.toml");
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test; the rest of the name is left open.
  ASSERT_EQ(names[1].rfind("note.toml.bad-", 0), 0u) << names[1];
  EXPECT_EQ(read_file(home() + "/dir/" + names[1]), "text = 'damaged");
  EXPECT_EQ(read_file(path()), "text = 'new'\n");
  EXPECT_TRUE(log_.contains("Moved unreadable config '" + path() + "' aside to '" + home() +
                            "/dir/" + names[1] + "'"));
  // Once only: the next store simply replaces the file.
  ASSERT_TRUE(atomic_write_file(path(), {{"text", TomlValue::of_string("newer")}}).ok());
  EXPECT_EQ(list_dir(home() + "/dir").size(), 2u);
  EXPECT_EQ(load().text, "newer");
}

TEST_F(ConfigFile, StoreIsRefusedWhenTheUnreadableFileCannotBeMovedAside) {
  // Permissions cannot stop root, so the aside name is made structurally
  // impossible: the target's long extension leaves the temporary name short
  // (it replaces the extension) but no room for the ".bad-" suffix.
  std::string dir = home() + "/long";
  // The name has 2 + 240 = 242 characters. With ".bad-" it has 247, leaving 8 of the usual limit
  // of 255 for whatever follows.
  std::string name = "x." + std::string(240, 'e');
  std::string target = dir + "/" + name;
  write_file(target, "bad = ");
  EXPECT_EQ(load_config_file_at<Note>(target, read_note).text, "");
  auto r = atomic_write_file(target, {{"text", TomlValue::of_string("v")}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Failed to move aside unreadable configuration file");
  // When the old bytes cannot be kept elsewhere, the store must give way: the file stays as it was
  // and nothing new lies beside it.
  EXPECT_EQ(read_file(target), "bad = ");
  EXPECT_EQ(list_dir(dir), std::vector<std::string>{name});
}

}  // namespace
}  // namespace wyt_common::config

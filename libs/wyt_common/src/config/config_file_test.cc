#include "libs/wyt_common/src/config/config_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "libs/wyt_common/src/testing/config_store_fixture.h"

namespace wyt_common::config {
namespace {

using testing::NoFreeDescriptors;
using testing::TempHome;

// A record of one text field, to exercise the machinery without a real record.
struct Note {
  std::string text;
};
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
  EXPECT_EQ(temporary_file_name("a.b.toml", 1, 2, 3), "a.b.1_ThreadId(2)_3");
  EXPECT_EQ(temporary_file_name(".toml", 1, 2, 3), ".toml.1_ThreadId(2)_3");
  EXPECT_EQ(temporary_file_name("noext", 1, 2, 3), "noext.1_ThreadId(2)_3");
}

TEST_F(ConfigFile, MissingFileIsSilentDefault) {
  EXPECT_EQ(load().text, "");
  EXPECT_TRUE(log_.entries().empty());
}

TEST_F(ConfigFile, LoadFailuresLogOneExactLine) {
  struct Case {
    std::string content;
    std::string text;  // "" = loads fine
    std::string expect_value;
  };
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
    log_.clear();
    write_file(path(), c.content);
    EXPECT_EQ(load().text, c.expect_value) << c.content;
    if (c.text.empty()) {
      EXPECT_TRUE(errors().empty()) << c.content;
    } else {
      EXPECT_EQ(errors(),
                std::vector<std::string>{"Failed to load config '" + path() + "': " + c.text})
          << c.content;
    }
  }
}

TEST_F(ConfigFile, UnopenableAndUnreadableFilesAreMovedAsideByTheNextStore) {
  // A regular file where a directory should be: opening fails (not "missing").
  write_file(home() + "/dir", "x");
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
  ASSERT_TRUE(atomic_write_file(d, {{"text", TomlValue::of_string("v")}}).ok());
  EXPECT_EQ(read_file(d), "text = 'v'\n");
  auto names = list_dir(home() + "/d2");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[1].rfind("note.toml.bad-", 0), 0u) << names[1];
}

// What is not a regular file is never waited for: a FIFO without a writer, a
// device, a socket. Each is unreadable (logged, its default given) and moved
// aside by the next store, and whatever it points at stays as it was.
TEST_F(ConfigFile, NonRegularFilesAreUnreadableAndNeverBlock) {
  std::string dir = home() + "/dir";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(path().c_str(), 0644), 0); }},
      {"link to a device", [&] { ASSERT_EQ(::symlink("/dev/null", path().c_str()), 0); }},
      {"socket",
       [&] {
         int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         std::strncpy(a.sun_path, path().c_str(), sizeof a.sun_path - 1);
         ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
         ::close(s);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir);
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    c.plant();
    log_.clear();
    // Were the load to wait for a writer, this gives it one, so that the test
    // fails instead of hanging; a load that never waits leaves it no reader.
    std::atomic<bool> done{false};
    std::thread unblock([&] {
      while (!done) {
        int fd = ::open(path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    Result<Note> r = try_load_config_file_at<Note>(path(), read_note);
    done = true;
    unblock.join();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->text, "");
    EXPECT_EQ(errors(), std::vector<std::string>{"Failed to load config '" + path() +
                                                 "': Failed to read configuration file"});
    ASSERT_TRUE(atomic_write_file(path(), {{"text", TomlValue::of_string("v")}}).ok());
    EXPECT_EQ(load().text, "v");
    auto names = list_dir(dir);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[1].rfind("note.toml.bad-", 0), 0u) << names[1];
  }
}

// A file that could not be opened or read for a passing cause says nothing of
// its content: the load is an error, nothing is remembered, and once
// descriptors are free again the file is read and replaced as it is, with
// nothing moved aside.
TEST_F(ConfigFile, FileThatCannotBeOpenedJustNowIsNeitherDefaultNorUnreadable) {
  WYT_SKIP_IN_VPTR_CHECKED_BUILD();
  write_file(path(), "text = 'kept'\n");
  {
    NoFreeDescriptors none;
    ASSERT_TRUE(none.full());
    Result<Note> r = try_load_config_file_at<Note>(path(), read_note);
    // Looked at before anything else is done.
    const bool failed = !r.ok();
    const std::string message = failed ? r.error().message : std::string();
    none.release();
    ASSERT_TRUE(failed);
    EXPECT_EQ(message, "Failed to load configuration file");
  }
  EXPECT_EQ(errors(), std::vector<std::string>{"Failed to load config '" + path() +
                                               "': Failed to load configuration file"});
  Result<Note> again = try_load_config_file_at<Note>(path(), read_note);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->text, "kept");
  ASSERT_TRUE(atomic_write_file(path(), {{"text", TomlValue::of_string("new")}}).ok());
  EXPECT_EQ(list_dir(home() + "/dir"), std::vector<std::string>{"note.toml"});
  EXPECT_EQ(load().text, "new");
}

// A name taken already, by a planted link or file, is never opened: the store
// takes the next free name and leaves what it found, and what a link points
// at, as they were.
TEST_F(ConfigFile, TemporaryFileIsCreatedAfreshNeverThroughWhatIsThere) {
  static std::atomic<uint64_t> stamp{1000};
  set_temporary_stamp_source([]() -> std::optional<uint64_t> { return stamp++; });
  const std::string dir = home() + "/dir";
  const auto name_at = [&](uint64_t s) {
    return dir + "/" + temporary_file_name("note.toml", ::getpid(), current_thread_number(), s);
  };
  const std::string victim = home() + "/victim";
  write_file(victim, "victim");
  ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
  std::filesystem::create_directories(dir);
  ASSERT_EQ(::symlink(victim.c_str(), name_at(1000).c_str()), 0);
  write_file(name_at(1001), "planted");
  ASSERT_EQ(::chmod(name_at(1001).c_str(), 0644), 0);

  ASSERT_TRUE(atomic_write_file(path(), {{"text", TomlValue::of_string("v")}}).ok());
  set_temporary_stamp_source(nullptr);

  EXPECT_EQ(read_file(path()), "text = 'v'\n");
  EXPECT_EQ(mode_of(path()), 0600u);
  EXPECT_EQ(read_file(victim), "victim");
  EXPECT_EQ(mode_of(victim), 0644u);
  char link[4096] = {};
  ASSERT_GT(::readlink(name_at(1000).c_str(), link, sizeof link - 1), 0);
  EXPECT_EQ(std::string(link), victim);
  EXPECT_EQ(read_file(name_at(1001)), "planted");
  EXPECT_EQ(mode_of(name_at(1001)), 0644u);
  EXPECT_EQ(list_dir(dir).size(), 3u);  // the two planted names and the target
}

// Temporary files of a store that was killed before its rename are removed at
// the next load and at the next store of their file: only names of that
// file's form, only of a process that no longer runs, only regular files.
TEST_F(ConfigFile, LeftoversOfDeadProcessesAreRemovedAtTheNextLoadAndStore) {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string dead = std::to_string(child);
  const std::string live = std::to_string(::getppid());
  const std::string self = std::to_string(::getpid());
  const std::string dir = home() + "/dir";
  const std::string victim = home() + "/victim";
  write_file(victim, "victim");
  write_file(path(), "text = 'kept'\n");

  struct Case {
    std::string name;
    bool removed;
    enum { File, Link, Dir } kind = File;
  };
  const std::vector<Case> at_load = {
      {"note." + dead + "_ThreadId(3)_1718000000123456789", true},
      {"note." + dead + "_ThreadId(12)_7", true},
      {"note." + live + "_ThreadId(3)_1718000000123456789", false},
      {"note." + self + "_ThreadId(3)_1718000000123456789", false},
      {"note." + dead + "_ThreadId(3)_17x", false},
      {"note." + dead + "_ThreadId()_17", false},
      {"note." + dead + "_ThreadId(3)_", false},
      {"note.+" + dead + "_ThreadId(3)_17", false},
      {"note." + dead + "_ThreadId(3)_17.toml", false},
      {"note.toml." + dead + "_ThreadId(3)_17", false},
      {"other." + dead + "_ThreadId(3)_17", false},
      {"note." + dead + "_ThreadId(4)_9", false, Case::Link},
      {"note." + dead + "_ThreadId(5)_9", false, Case::Dir},
  };
  const auto plant = [&](const Case& c) {
    const std::string p = dir + "/" + c.name;
    if (c.kind == Case::File) {
      write_file(p, "text = 'part");
    } else if (c.kind == Case::Link) {
      ASSERT_EQ(::symlink(victim.c_str(), p.c_str()), 0);
    } else {
      ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
    }
  };
  for (const auto& c : at_load) plant(c);
  EXPECT_EQ(load().text, "kept");
  for (const auto& c : at_load) EXPECT_EQ(exists(dir + "/" + c.name), !c.removed) << c.name;
  EXPECT_EQ(read_file(victim), "victim");
  EXPECT_TRUE(log_.contains("Removed temporary file '" + dir + "/" + at_load[0].name +
                            "' left by an interrupted store"));

  const Case at_store{"note." + dead + "_ThreadId(1)_99", true};
  plant(at_store);
  ASSERT_TRUE(atomic_write_file(path(), {{"text", TomlValue::of_string("new")}}).ok());
  EXPECT_FALSE(exists(dir + "/" + at_store.name));
  EXPECT_EQ(read_file(path()), "text = 'new'\n");
}

TEST_F(ConfigFile, StoreCreatesDirectoriesAndPrivateFileWithoutLeftovers) {
  ::umask(022);
  std::string target = home() + "/a/b/c/note.toml";
  ASSERT_TRUE(atomic_write_file(target, {{"text", TomlValue::of_string("v")}}).ok());
  EXPECT_EQ(read_file(target), "text = 'v'\n");
  EXPECT_EQ(mode_of(target), 0600u);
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
  EXPECT_EQ(r.error().message, "Failed to serialize configuration data into TOML");
  EXPECT_TRUE(list_dir(home() + "/t").empty());

  for (const char* no_parent : {"", "/", "//"}) {
    r = atomic_write_file(no_parent, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message,
              std::string("Bad configuration directory: ") + no_parent + " is a root or prefix");
  }
}

TEST_F(ConfigFile, UnreadableFileIsMovedAsideOnceBeforeTheStore) {
  write_file(path(), "text = 'damaged");
  ASSERT_EQ(::chmod(path().c_str(), 0644), 0);
  EXPECT_EQ(load().text, "");
  ASSERT_TRUE(atomic_write_file(path(), {{"text", TomlValue::of_string("new")}}).ok());
  auto names = list_dir(home() + "/dir");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "note.toml");
  ASSERT_EQ(names[1].rfind("note.toml.bad-", 0), 0u) << names[1];
  EXPECT_EQ(read_file(home() + "/dir/" + names[1]), "text = 'damaged");
  // It may hold a secret key, whatever mode the damaged file had.
  EXPECT_EQ(mode_of(home() + "/dir/" + names[1]), 0600u);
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
  std::string name = "x." + std::string(240, 'e');
  std::string target = dir + "/" + name;
  write_file(target, "bad = ");
  EXPECT_EQ(load_config_file_at<Note>(target, read_note).text, "");
  auto r = atomic_write_file(target, {{"text", TomlValue::of_string("v")}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Failed to move aside unreadable configuration file");
  EXPECT_EQ(read_file(target), "bad = ");
  EXPECT_EQ(list_dir(dir), std::vector<std::string>{name});
}

}  // namespace
}  // namespace wyt_common::config

/*
 * Exercises the functions that prepare, scrub and record the IPC socket directory against real
 * files in a fresh temporary directory, and compares modes, owners, inodes and full error texts
 * with what is expected. Several outcomes depend on the account: with effective uid 0 a protected
 * postfix such as `_service` gets a newly made directory and foreign entries are moved aside,
 * while in other cases they are refused, so tests branch on geteuid() or switch accounts in a
 * child. The umask is process-wide state, changed only through a scoped guard. Log output is
 * checked by creating a capture object before the call under test.
 */
#include "src/ipc/channel/socket_dir.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "libs/wyt_common/src/log/log.h"
#include "src/ipc/channel/testing/temp_dir.h"

namespace libtessarel::ipc::socket_dir {
namespace {

using testing::exists;
using testing::read_all;
using testing::TempDir;
using testing::write_file;
using wyt_common::UniqueFd;
using wyt_common::log::CaptureLogger;

// Sets the process umask for one scope, so that a test's expected modes do not depend on the shell
// that started it. The old mask comes back even when an ASSERT leaves the test early, because the
// destructor runs on that return too.
class UmaskGuard {
 public:
  // umask() returns the mask it replaces, so this one call both saves the old value and sets the
  // new one.
  explicit UmaskGuard(mode_t m) : old_(umask(m)) {}
  ~UmaskGuard() { umask(old_); }

 private:
  mode_t old_;
};

// Repeated and trailing slashes do not count as components: "/tmp//x/" loses "x" and the slashes
// around it and gives "/tmp". A bare name has an empty parent, which is a different answer from
// the nullopt given for "/" and "", where there is no last component to split off.
TEST(ParentPath, SplitsOffTheLastComponent) {
  EXPECT_EQ(parent_path("/tmp/x-service/ipc_service"), "/tmp/x-service");
  EXPECT_EQ(parent_path("/ipc"), "/");
  EXPECT_EQ(parent_path("/tmp//x/"), "/tmp");
  EXPECT_EQ(parent_path("ipc"), "");
  EXPECT_EQ(parent_path("/"), std::nullopt);
  EXPECT_EQ(parent_path(""), std::nullopt);
}

TEST(PrepareIpcParentDir, CreatesTheDirectoryWithTheModeOfThePostfix) {
  TempDir tmp;
  {
    // 022 clears no bit of 0711 or 0700, so mkdir alone already yields the wanted mode and
    // `repaired` must stay false.
    UmaskGuard u(022);
    auto r = prepare_ipc_parent_dir("_service", tmp / "svc");
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_FALSE(r->repaired);
    // Root makes a protected directory for the purpose and puts it in place.
    EXPECT_EQ(r->made_anew, geteuid() == 0);
    // 07777 drops the file type but keeps setuid, setgid and sticky, so a stray special bit would
    // fail the comparison as well.
    EXPECT_EQ(testing::lstat_of(tmp / "svc").st_mode & 07777, 0711u);

    r = prepare_ipc_parent_dir("_test", tmp / "user");
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_FALSE(r->repaired);
    EXPECT_EQ(testing::lstat_of(tmp / "user").st_mode & 07777, 0700u);
  }
  {
    // A umask that clears bits of the mode: repaired at once, or, when root
    // makes it for a protected postfix, given its mode before it is in place.
    UmaskGuard u(077);
    auto r = prepare_ipc_parent_dir("_uinput_", tmp / "uinput");
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->repaired, geteuid() != 0);
    EXPECT_EQ(testing::lstat_of(tmp / "uinput").st_mode & 07777, 0711u);
    // 0700 has no group or other bits for 077 to clear, so unlike 0711, which would come out as
    // 0700, it needs no repair even under this umask.
    r = prepare_ipc_parent_dir("_test", tmp / "user077");
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_FALSE(r->repaired);
    EXPECT_EQ(testing::lstat_of(tmp / "user077").st_mode & 07777, 0700u);
  }
  // An existing directory that is right is left alone.
  const auto before = testing::lstat_of(tmp / "svc").st_ino;
  auto again = prepare_ipc_parent_dir("_service", tmp / "svc");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->repaired);
  EXPECT_FALSE(again->made_anew);
  EXPECT_EQ(testing::lstat_of(tmp / "svc").st_ino, before);
}

// The names in `dir` that begin with `prefix`.
std::vector<std::string> names_with_prefix(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename();
    // rfind with start position 0 can match only at the beginning, which makes it a prefix test
    // that does not search the rest of the name.
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  return out;
}

TEST(PrepareIpcParentDir, RepairsEveryPermissionBit) {
  TempDir tmp;
  // Each value misses 0711 in its own way: 0777 has extra write bits, 02711 adds setgid, 0700
  // lacks the search bits for others, and 01711 adds sticky. A check that looked only at excess
  // permissions or only at the low nine bits would let one through.
  for (unsigned bad : {0777u, 02711u, 0700u, 01711u}) {
    // to_string prints decimal, so the directory for 0777 is named d511; the name only has to
    // differ per case.
    std::string dir = tmp / ("d" + std::to_string(bad));
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    // A separate chmod is needed because mkdir applies the umask and does not set setgid from its
    // mode argument.
    ASSERT_EQ(chmod(dir.c_str(), bad), 0);
    auto r = prepare_ipc_parent_dir("_service", dir);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_TRUE(r->repaired) << std::oct << bad;
    EXPECT_EQ(testing::lstat_of(dir).st_mode & 07777, 0711u) << std::oct << bad;
  }
}

// Plants a link, a dangling link, a file and a FIFO in `at` and prepares each
// as the directory of `postfix`; "" when every one is refused with the open
// error, else what went otherwise.
std::string refuses_non_directories(const std::string& at, const std::string& postfix) {
  // The link targets are relative, so they resolve inside `at`: "link" reaches the real directory
  // beside it, and "dangling" reaches nothing.
  if (mkdir((at + "/real").c_str(), 0711) != 0 || symlink("real", (at + "/link").c_str()) != 0 ||
      symlink("nowhere", (at + "/dangling").c_str()) != 0 ||
      mkfifo((at + "/fifo").c_str(), 0600) != 0)
    return "cannot plant the entries";
  write_file(at + "/file", "x");
  for (const char* name : {"link", "dangling", "file", "fifo"}) {
    auto r = prepare_ipc_parent_dir(postfix, at + "/" + name);
    // Linux reports a link opened as a no-follow directory as "not a directory".
    std::string want = "failed to open ipc parent dir (no-follow): postfix=" + postfix +
                       ", parent=" + at + "/" + name + ", err=Not a directory (os error 20)";
    if (r.ok()) return std::string(name) + " was taken";
    if (r.error().message != want) return r.error().message;
    // A refusal must leave the entry where it was. exists() does not follow links, so the dangling
    // link counts as present here.
    if (!exists(at + "/" + name)) return std::string(name) + " was removed";
  }
  // Had the link been followed before the refusal, a mode repair could have landed on its target,
  // so the target's bits are compared as well.
  if ((testing::lstat_of(at + "/real").st_mode & 07777) != 0711) return "the target changed";
  return "";
}

// Runs `fn` in a child process under uid and gid 65534; its result.
std::string as_other_account(const std::function<std::string()>& fn) {
  // The child's answer travels back through this pipe as plain text, because assertions made in
  // the child would not reach the parent's test result.
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return "no pipe";
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    std::string r = "cannot switch accounts";
    // Groups go first, then the gid, then the uid: once the uid is no longer root's, the process
    // may not change the other two. If a step fails, `fn` is not run and the message set above is
    // sent instead.
    if (setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 &&
        setresuid(65534, 65534, 65534) == 0)
      r = fn();
    (void)!write(out[1], r.data(), r.size());
    // _exit skips the exit handlers and stdio flushing that belong to the parent, so output
    // buffered before the fork is not printed twice.
    _exit(0);
  }
  // The parent must drop its own write end, or the read loop below would never see end of file
  // after the child exits.
  close(out[1]);
  std::string r;
  char buf[512];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) r.append(buf, static_cast<size_t>(n));
  close(out[0]);
  // Reaping comes after the pipe is drained; a child blocked on a full pipe could not exit while
  // the parent waited for it.
  waitpid(pid, nullptr, 0);
  return r;
}

TEST(PrepareIpcParentDir, RefusesNonDirectoriesUnlessRootOnAProtectedPostfix) {
  TempDir tmp;
  ASSERT_EQ(mkdir((tmp / "open").c_str(), 0700), 0);
  EXPECT_EQ(refuses_non_directories(tmp / "open", "_test"), "");

  // Only the last component is created. With "missing" absent, mkdir fails with ENOENT and nothing
  // above it is made.
  auto r = prepare_ipc_parent_dir("_service", tmp / "missing/deeper");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "failed to mkdir ipc parent dir: postfix=_service, parent=" + (tmp / "missing/deeper") +
                ", err=No such file or directory (os error 2)");

  if (geteuid() != 0) {
    EXPECT_EQ(refuses_non_directories(tmp / "open", "_service"), "");
    return;
  }
  // Not root: the protected postfix refuses them too.
  ASSERT_EQ(mkdir((tmp / "other").c_str(), 0700), 0);
  // The other account must own this directory, since the child plants its entries there after
  // giving up root.
  ASSERT_EQ(chown((tmp / "other").c_str(), 65534, 65534), 0);
  EXPECT_EQ(as_other_account([&] { return refuses_non_directories(tmp / "other", "_service"); }),
            "");

  // Root on a protected postfix: a directory of its own takes the entry's
  // place, and the entry, moved beside it, is as it was, and so is what it
  // points to.
  ASSERT_EQ(mkdir((tmp / "root").c_str(), 0700), 0);
  const std::string at = tmp / "root";
  ASSERT_EQ(mkdir((at + "/real").c_str(), 0700), 0);
  // 0777 differs from the 0711 that preparation sets, so a chmod that went through the link would
  // show at the end of the test.
  ASSERT_EQ(chmod((at + "/real").c_str(), 0777), 0);
  write_file(at + "/real/kept", "kept");
  ASSERT_EQ(symlink("real", (at + "/link").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (at + "/dangling").c_str()), 0);
  ASSERT_EQ(mkfifo((at + "/fifo").c_str(), 0600), 0);
  write_file(at + "/file", "x");
  ASSERT_EQ(chown((at + "/file").c_str(), 65534, 65534), 0);
  for (const char* name : {"link", "dangling", "file", "fifo"}) {
    // Taken before the call, so the moved entry can be matched by inode, owner and mode with what
    // stood here.
    const auto planted = testing::lstat_of(at + "/" + name);
    // A new capture for each entry, so the count of exactly one log record below belongs to this
    // entry alone.
    CaptureLogger cap;
    auto prepared = prepare_ipc_parent_dir("_service", at + "/" + name);
    ASSERT_TRUE(prepared.ok()) << name << ": " << prepared.error().message;
    EXPECT_TRUE(prepared->made_anew);
    EXPECT_TRUE(path_names_dir(at + "/" + name, prepared->fd.get())) << name;
    auto st = testing::lstat_of(at + "/" + name);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << name;
    EXPECT_EQ(st.st_uid, 0u) << name;
    EXPECT_EQ(st.st_mode & 07777, 0711u) << name;
    auto moved = names_with_prefix(at, std::string(".") + name + ".");
    ASSERT_EQ(moved.size(), 1u) << name;
    // The moved name is a dot, the old name, a dot and 16 more characters: for "link" that is 4 +
    // 2 + 16 = 22.
    EXPECT_EQ(moved[0].size(), std::string(name).size() + 2 + 16) << moved[0];
    auto back = testing::lstat_of(at + "/" + moved[0]);
    EXPECT_EQ(back.st_ino, planted.st_ino) << name;
    EXPECT_EQ(back.st_uid, planted.st_uid) << name;
    // The whole st_mode is compared, file type included, so a link must still be a link and a FIFO
    // still a FIFO after the move.
    EXPECT_EQ(back.st_mode, planted.st_mode) << name;
    ASSERT_EQ(cap.entries().size(), 1u) << name;
    EXPECT_EQ(cap.entries()[0].level, wyt_common::log::Level::Warn);
    EXPECT_EQ(cap.entries()[0].target, "libtessarel::ipc::ipc_fs");
    EXPECT_EQ(cap.messages()[0],
              "Moved aside foreign entry in place of ipc parent dir: "
              "postfix=_service, parent=" +
                  at + "/" + name + ", moved_to=" + at + "/" + moved[0] +
                  ", owner_uid=" + (std::string(name) == "file" ? "65534" : "0"));
  }
  EXPECT_EQ(testing::lstat_of(at + "/real").st_mode & 07777, 0777u);
  EXPECT_EQ(read_all(at + "/real/kept"), "kept");
}

// Two equal directories owned by another account are planted, one for each kind of postfix. Under
// the protected `_service` the foreign one is moved aside and replaced; under `_test` it is an
// owner error and stays in place.
TEST(PrepareIpcParentDir, RootReplacesOnlyAProtectedDirectoryOfAnotherAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own a directory as another account";
  TempDir tmp;
  for (const char* d : {"svc", "user"}) {
    ASSERT_EQ(mkdir((tmp / d).c_str(), 0777), 0);
    ASSERT_EQ(chmod((tmp / d).c_str(), 0777), 0);
    write_file(tmp / d + "/theirs", "theirs");
    // The gid differs from the uid, so the checks on the moved directory would notice either of
    // the two being changed or mixed up.
    ASSERT_EQ(chown((tmp / d).c_str(), 65534, 4242), 0);
  }
  const auto foreign = testing::lstat_of(tmp / "svc");
  CaptureLogger cap;
  auto r = prepare_ipc_parent_dir("_service", tmp / "svc");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_FALSE(r->repaired);
  EXPECT_TRUE(r->made_anew);
  auto st = testing::lstat_of(tmp / "svc");
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  // Both directories exist at this moment, so their inode numbers cannot coincide through reuse.
  EXPECT_NE(st.st_ino, foreign.st_ino);
  EXPECT_TRUE(std::filesystem::is_empty(tmp / "svc"));
  // The other account's directory is untouched, beside it.
  auto moved = names_with_prefix(tmp.path(), ".svc.");
  ASSERT_EQ(moved.size(), 1u);
  auto back = testing::lstat_of(tmp / moved[0]);
  EXPECT_EQ(back.st_ino, foreign.st_ino);
  EXPECT_EQ(back.st_uid, 65534u);
  EXPECT_EQ(back.st_gid, 4242u);
  EXPECT_EQ(back.st_mode & 07777, 0777u);
  EXPECT_EQ(read_all(tmp / moved[0] + "/theirs"), "theirs");
  ASSERT_EQ(cap.messages().size(), 1u);
  EXPECT_EQ(cap.messages()[0],
            "Moved aside foreign entry in place of ipc parent dir: "
            "postfix=_service, parent=" +
                (tmp / "svc") + ", moved_to=" + (tmp / moved[0]) + ", owner_uid=65534");

  // Drops the warning from the first call; the final check can then show that a refusal logs
  // nothing.
  cap.clear();
  r = prepare_ipc_parent_dir("_test", tmp / "user");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "unsafe ipc parent owner, postfix=_test, expected uid 0, got 65534: " + (tmp / "user"));
  EXPECT_EQ(testing::lstat_of(tmp / "user").st_uid, 65534u);
  EXPECT_TRUE(cap.messages().empty());
}

TEST(ScrubIpcParentDir, RemovesOneEntryWithoutFollowingLinks) {
  TempDir tmp;
  std::string dir = tmp / "d";
  ASSERT_EQ(mkdir(dir.c_str(), 0711), 0);
  write_file(tmp / "target", "keep");
  write_file(dir + "/file", "x");
  ASSERT_EQ(symlink((tmp / "target").c_str(), (dir + "/link").c_str()), 0);
  ASSERT_EQ(mkdir((dir + "/empty").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir + "/full").c_str(), 0700), 0);
  write_file(dir + "/full/x", "x");
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  // "absent" is in the list because a missing entry counts as success, which lets callers scrub
  // without checking first. "link" must lose only the link itself; its target is read afterwards.
  for (const char* gone : {"file", "link", "empty", "absent"}) {
    auto r = scrub_ipc_parent_dir(fd, dir, gone);
    EXPECT_TRUE(r.ok()) << gone << ": " << r.error().message;
    EXPECT_FALSE(exists(dir + "/" + gone)) << gone;
  }
  EXPECT_EQ(read_all(tmp / "target"), "keep");

  // Without the fourth argument a full directory is an error and stays as it is; a later test
  // passes true to have it moved aside.
  auto r = scrub_ipc_parent_dir(fd, dir, "full");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "failed to remove preexisting ipc parent dir entry by fd: parent=" +
                                   dir + ", entry=full, err=Directory not empty (os error 39)");
  // full/x exists and could be unlinked, so this refusal is about the name: an entry must be a
  // single component directly in the directory.
  r = scrub_ipc_parent_dir(fd, dir, "full/x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "invalid ipc parent entry name (contains '/'): parent=" + dir + ", entry=full/x");
  EXPECT_TRUE(exists(dir + "/full/x"));
  // The explicit length keeps the NUL inside the view. A plain C string would end at "ab" and test
  // an ordinary missing name.
  r = scrub_ipc_parent_dir(fd, dir, std::string_view("ab\0c", 4));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "invalid ipc parent entry name: parent=" + dir +
                                   ", entry=" + std::string("ab\0c", 4) +
                                   ", err=nul byte found in provided data at position: 2");
  close(fd);
}

// The names in `dir`.
std::vector<std::string> fs_entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  return names;
}

// The caller owns the descriptor, and gets -1 if `dir` cannot be opened as a directory.
int open_dir(const std::string& dir) {
  return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

TEST(StaleSocketRemoval, RemovesTheSocketEntryAndLogsFailuresAtDebug) {
  TempDir tmp;
  std::string dir = tmp / "d";
  ASSERT_EQ(mkdir(dir.c_str(), 0711), 0);
  UniqueFd fd(open_dir(dir));
  CaptureLogger cap;

  write_file(dir + "/ipc_test", "stale");
  write_file(dir + "/ipc_test.pid", "1");
  // No result is looked at here: failures of this call are observed through the log, and the empty
  // capture below shows that neither a removal nor a missing entry is reported.
  remove_stale_ipc_socket("_test", fd.get(), dir);
  EXPECT_FALSE(exists(dir + "/ipc_test"));
  EXPECT_TRUE(exists(dir + "/ipc_test.pid"));       // only the socket entry goes
  remove_stale_ipc_socket("_test", fd.get(), dir);  // nothing to remove
  EXPECT_TRUE(cap.messages().empty());

  // A non-empty directory under the socket's name is an entry that plain removal cannot delete,
  // which provokes the failure even for root.
  ASSERT_EQ(mkdir((dir + "/ipc_test").c_str(), 0700), 0);
  write_file(dir + "/ipc_test/x", "x");
  remove_stale_ipc_socket("_test", fd.get(), dir);
  ASSERT_EQ(cap.entries().size(), 1u);
  auto e = cap.entries()[0];
  EXPECT_EQ(e.level, wyt_common::log::Level::Debug);
  EXPECT_EQ(e.target, "libtessarel::ipc::ipc_fs");
  EXPECT_EQ(e.message,
            "Failed to remove stale ipc socket via secure parent fd: postfix=_test, err=failed "
            "to remove "
            "preexisting ipc parent dir entry by fd: parent=" +
                dir +
                ", entry=ipc_test, err=Directory not empty "
                "(os error 39)");
  EXPECT_TRUE(exists(dir + "/ipc_test/x"));
}

// The socket entry goes first and the pid file second. A failure on the first ends the scrub with
// its error, so the pid file must still be there afterwards.
TEST(StaleSocketRemoval, ScrubRemovesSocketAndPidFileAndStopsAtTheFirstFailure) {
  TempDir tmp;
  std::string dir = tmp / "d";
  ASSERT_EQ(mkdir(dir.c_str(), 0711), 0);
  UniqueFd fd(open_dir(dir));
  write_file(dir + "/ipc_test", "junk");
  write_file(dir + "/ipc_test.pid", "junk");
  write_file(dir + "/other", "kept");
  ASSERT_TRUE(scrub_ipc_socket_entries("_test", fd.get(), dir).ok());
  EXPECT_FALSE(exists(dir + "/ipc_test"));
  EXPECT_FALSE(exists(dir + "/ipc_test.pid"));
  EXPECT_TRUE(exists(dir + "/other"));

  ASSERT_EQ(mkdir((dir + "/ipc_test").c_str(), 0700), 0);
  write_file(dir + "/ipc_test/x", "x");
  // Planted anew because the successful scrub above removed it; otherwise its presence at the end
  // would prove nothing.
  write_file(dir + "/ipc_test.pid", "junk");
  auto r = scrub_ipc_socket_entries("_test", fd.get(), dir);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "failed to remove preexisting ipc parent dir entry by fd: parent=" +
                                   dir + ", entry=ipc_test, err=Directory not empty (os error 39)");
  EXPECT_TRUE(exists(dir + "/ipc_test.pid"));
}

// Builds a tree of `depth` nested directories below `at`, each with a file and
// a link to `outside`.
void plant_tree(const std::string& at, int depth, const std::string& outside) {
  std::string d = at;
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    write_file(d + "/f", "x");
    ASSERT_EQ(symlink(outside.c_str(), (d + "/out").c_str()), 0);
    d += "/d";
  }
}

TEST(ScrubIpcParentDir, MovesFullDirectoriesAsideWhenAskedNeverEnteringThem) {
  TempDir tmp;
  std::string dir = tmp / "d";
  ASSERT_EQ(mkdir(dir.c_str(), 0711), 0);
  ASSERT_EQ(mkdir((tmp / "outside").c_str(), 0700), 0);
  write_file(tmp / "outside/kept", "kept");
  UniqueFd fd(open_dir(dir));

  plant_tree(dir + "/full", 40, tmp / "outside");
  // The inode recorded here shows later that the tree was renamed as a whole and not copied.
  const auto planted = testing::lstat_of(dir + "/full");
  CaptureLogger cap;
  ASSERT_TRUE(scrub_ipc_parent_dir(fd.get(), dir, "full", true).ok());
  EXPECT_FALSE(exists(dir + "/full"));
  auto left = fs_entries(dir);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rfind(".full.", 0), 0u) << left[0];
  // ".full." has 6 characters, followed by a suffix of 16.
  EXPECT_EQ(left[0].size(), 6u + 16u) << left[0];
  EXPECT_EQ(testing::lstat_of(dir + "/" + left[0]).st_ino, planted.st_ino);
  // Nothing below it was removed, down to the deepest level.
  std::string deepest = dir + "/" + left[0];
  // 40 levels are 39 steps below the top one, hence the start at 1. Finding the deepest file shows
  // that no part of the tree was emptied on the way.
  for (int i = 1; i < 40; ++i) deepest += "/d";
  EXPECT_EQ(read_all(deepest + "/f"), "x");
  EXPECT_EQ(read_all(tmp / "outside/kept"), "kept");
  ASSERT_EQ(cap.entries().size(), 1u);
  EXPECT_EQ(cap.entries()[0].level, wyt_common::log::Level::Warn);
  EXPECT_EQ(cap.messages()[0], "Moved aside non-empty ipc parent dir entry: parent=" + dir +
                                   ", entry=full, moved_to=" + left[0]);

  // Each one gets a name of its own.
  plant_tree(dir + "/full", 2, tmp / "outside");
  ASSERT_TRUE(scrub_ipc_parent_dir(fd.get(), dir, "full", true).ok());
  // The same name was moved aside twice, so two entries mean the second move did not overwrite the
  // first.
  EXPECT_EQ(fs_entries(dir).size(), 2u);
}

TEST(PidFile, ParsesTheRecordedPid) {
  struct Case {
    std::string text;
    std::optional<uint64_t> pid;
  };
  // The byte escapes stand in literals of their own because a hex escape takes in all hex digits
  // that follow; "\xFF4321" would be read as one oversized escape. The largest 64-bit value is
  // accepted, and one more is rejected instead of wrapping to 0.
  const Case cases[] = {
      {"4321", 4321},
      {" 4321\n", 4321},
      {"+4321", 4321},
      {"\xE3\x80\x80"
       "4321\xC2\xA0",
       4321},  // Unicode white space around it
      {"18446744073709551615", UINT64_MAX},
      {"0", std::nullopt},
      {"000", std::nullopt},
      {"-4321", std::nullopt},
      {"4321a", std::nullopt},
      {"43 21", std::nullopt},
      {"++4321", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {" \n", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"\xFF"
       "4321",
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ipc_pid(c.text), c.pid) << c.text;
}

TEST(PidFile, ReadsOnlyTheFirst64BytesOfARegularFile) {
  TempDir tmp;
  write_file(tmp / "plain", "4321");
  write_file(tmp / "long", "4321" + std::string(60, ' ') + "9");  // the 9 lies past byte 64
  write_file(tmp / "longer", std::string(63, ' ') + "12");        // cut to a lone blank and "1"
  write_file(tmp / "empty", "");
  ASSERT_EQ(symlink("plain", (tmp / "link").c_str()), 0);
  ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((tmp / "dir").c_str(), 0700), 0);
  EXPECT_EQ(read_ipc_pid_file(tmp / "plain"), 4321u);
  EXPECT_EQ(read_ipc_pid_file(tmp / "long"), 4321u);
  EXPECT_EQ(read_ipc_pid_file(tmp / "longer"), 1u);
  // "link" is refused although the file it points to is readable, and "fifo" must give nullopt at
  // once, without waiting for a writer.
  for (const char* none : {"empty", "link", "fifo", "dir", "missing"})
    EXPECT_EQ(read_ipc_pid_file(tmp / none), std::nullopt) << none;
}

TEST(PidFile, WritesThePidAloneWithMode600) {
  TempDir tmp;
  UniqueFd dir(open_dir(tmp.path()));
  // With no umask in effect, the 0600 expected below has to come from the code under test.
  UmaskGuard u(0);
  ASSERT_TRUE(try_write_ipc_pid_file(dir.get(), tmp / "new.pid").ok());
  EXPECT_EQ(read_all(tmp / "new.pid"), std::to_string(getpid()));
  EXPECT_EQ(testing::lstat_of(tmp / "new.pid").st_mode & 07777, 0600u);

  // The old text is longer than a pid is likely to be and the mode is wider than 0600: leftovers
  // of the text would show missing truncation, and 0644 a mode applied only on creation.
  write_file(tmp / "old.pid", "99999999999 and more", 0644);
  ASSERT_TRUE(try_write_ipc_pid_file(dir.get(), tmp / "old.pid").ok());
  EXPECT_EQ(read_all(tmp / "old.pid"), std::to_string(getpid()));
  EXPECT_EQ(testing::lstat_of(tmp / "old.pid").st_mode & 07777, 0600u);
  EXPECT_EQ(read_ipc_pid_file(tmp / "old.pid"), static_cast<uint64_t>(getpid()));
}

TEST(PidFile, RefusesLinksAndOtherFiles) {
  TempDir tmp;
  UniqueFd dir(open_dir(tmp.path()));
  write_file(tmp / "scratch", "untouched", 0644);
  // A second name for the same inode, so reading "scratch" at the end reveals any write or chmod
  // made through hard.pid.
  ASSERT_EQ(link((tmp / "scratch").c_str(), (tmp / "hard.pid").c_str()), 0);
  ASSERT_EQ(symlink("scratch", (tmp / "link.pid").c_str()), 0);
  ASSERT_EQ(mkdir((tmp / "dir.pid").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo((tmp / "fifo.pid").c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::string err;
  };
  const Case cases[] = {
      {"link.pid", "failed to open pid file with no-follow '" + (tmp / "link.pid") +
                       "': Too many levels of symbolic links (os error 40)"},
      {"dir.pid", "failed to open pid file with no-follow '" + (tmp / "dir.pid") +
                      "': Is a directory (os error 21)"},
      // No reader: a non-blocking open of a FIFO fails instead of waiting.
      {"fifo.pid", "failed to open pid file with no-follow '" + (tmp / "fifo.pid") +
                       "': No such device or address (os error 6)"},
      // Its other name would have its mode and content replaced too.
      {"hard.pid", "pid file has other hard links (2 links): '" + (tmp / "hard.pid") + "'"},
  };
  for (const auto& c : cases) {
    auto r = try_write_ipc_pid_file(dir.get(), tmp / c.name);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message, c.err);
  }
  EXPECT_EQ(read_all(tmp / "scratch"), "untouched");
  EXPECT_EQ(testing::lstat_of(tmp / "scratch").st_mode & 07777, 0644u);

  // The length of 4 carries the NUL into the path. Only the start of the error is compared.
  auto r = try_write_ipc_pid_file(dir.get(), tmp.path() + std::string("/a\0b", 4));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message.rfind("invalid pid file path '", 0), 0u);

  // Giving a file to another account needs root. Reading does not depend on the owner, but writing
  // does, and the refused write must leave the old pid intact.
  if (geteuid() == 0) {
    write_file(tmp / "foreign.pid", "4321", 0644);
    ASSERT_EQ(chown((tmp / "foreign.pid").c_str(), 65534, 65534), 0);
    EXPECT_EQ(read_ipc_pid_file(tmp / "foreign.pid"), 4321u);  // read as usual
    r = try_write_ipc_pid_file(dir.get(), tmp / "foreign.pid");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "pid file owner mismatch: expected uid 0, got 65534 for '" +
                                     (tmp / "foreign.pid") + "'");
    EXPECT_EQ(read_all(tmp / "foreign.pid"), "4321");
  }
}

TEST(ProcessTable, MatchesARecordedPidByProcessName) {
  EXPECT_TRUE(pid_runs_same_program(static_cast<uint64_t>(getpid())));
  // Only the low 32 bits name the process.
  EXPECT_TRUE(pid_runs_same_program((uint64_t{1} << 32) + static_cast<uint64_t>(getpid())));

  // A forked child keeps the parent's program name, so it counts as the same program until it is
  // gone.
  pid_t same = fork();
  if (same == 0) {
    for (;;) pause();
  }
  EXPECT_TRUE(pid_runs_same_program(static_cast<uint64_t>(same)));
  kill(same, SIGKILL);
  // Until it is reaped, a killed child remains in the process table as a zombie, so the negative
  // check has to come after this wait.
  waitpid(same, nullptr, 0);
  EXPECT_FALSE(pid_runs_same_program(static_cast<uint64_t>(same)));

  TempDir tmp;
  // A copy under another file name gives a process whose name differs from the test's.
  testing::copy_file("/bin/sleep", tmp / "sleeper");
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  pid_t other = fork();
  if (other == 0) {
    std::string exe = tmp / "sleeper";
    execl(exe.c_str(), "sleeper", "10", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Only the child may still hold the write end, or the read below would wait forever.
  close(ready[1]);
  char c;
  // Without this wait the check could run between fork and exec, while the child still carries the
  // test's name, and wrongly find a match.
  EXPECT_EQ(read(ready[0], &c, 1), 0);  // closed by the exec
  close(ready[0]);
  EXPECT_FALSE(pid_runs_same_program(static_cast<uint64_t>(other)));
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
}

}  // namespace
}  // namespace libtessarel::ipc::socket_dir

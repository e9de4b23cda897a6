#include "libs/wyt_common/src/config/config_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <vector>

#include "libs/macplat/src/user.h"
#include "libs/wyt_common/src/base/errno_text.h"
#include "libs/wyt_common/src/base/make_dirs.h"
#include "libs/wyt_common/src/base/no_destructor.h"
#include "libs/wyt_common/src/base/rw_locked.h"
#include "libs/wyt_common/src/base/unique_fd.h"
#include "libs/wyt_common/src/base/utf8.h"
#include "libs/wyt_common/src/config/config.h"
#include "libs/wyt_common/src/log/limited.h"
#include "libs/wyt_common/src/log/log.h"

namespace wyt_common::config {
namespace {

constexpr const char* kTarget = "wyt_common::config";
// Enough for any clash that is not an attack; a name is never reused.
constexpr int kMaxTemporaryNameTries = 64;
// From this size on a store gives the memory it freed back to the system.
constexpr size_t kLargeStoreBytes = size_t{1} << 20;

RwLocked<std::set<std::string>>& unreadable_files() {
  static NoDestructor<RwLocked<std::set<std::string>>> v;
  return *v;
}

void remember_unreadable(const std::string& path) {
  unreadable_files().write([&](std::set<std::string>& paths) { paths.insert(path); });
}

bool is_unreadable(const std::string& path) {
  return unreadable_files().read(
      [&](const std::set<std::string>& paths) { return paths.count(path) != 0; });
}

void forget_unreadable(const std::string& path) {
  unreadable_files().write([&](std::set<std::string>& paths) { paths.erase(path); });
}

// What stands at a path: the file (device, inode, size and modification
// time), or the error that looking at it gave (ENOENT: nothing there).
struct FileIdentity {
  int code = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity identity_of(const struct stat& st) {
  return {0, st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

FileIdentity identity_at(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {.code = errno};
  return identity_of(st);
}

// For each file a record was made from: what the record was read from, or
// what this process stored there last.
using RecordSources = std::map<std::string, FileIdentity>;
RwLocked<RecordSources>& record_sources() {
  static NoDestructor<RwLocked<RecordSources>> v;
  return *v;
}

void remember_record_source(const std::string& path, const FileIdentity& id) {
  record_sources().write([&](RecordSources& at) { at[path] = id; });
}

// After a store: what it wrote is what the record stands for.
void note_stored(const std::string& path, const FileIdentity& id) {
  record_sources().write([&](RecordSources& at) {
    auto it = at.find(path);
    if (it != at.end()) it->second = id;
  });
}

std::atomic<uint64_t> g_replaced_files_found{0};

std::atomic<std::optional<uint64_t> (*)()> g_stamp_source{nullptr};

// Nanoseconds since the epoch, or nothing when the clock reads earlier.
std::optional<uint64_t> nanos_since_epoch() {
  if (auto source = g_stamp_source.load(std::memory_order_acquire)) return source();
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns < 0) return std::nullopt;
  return static_cast<uint64_t>(ns);
}

// Splits `target` into its parent directory and file name. Fails when there is
// no parent (empty path, the root) or no file name.
bool split_target(const std::string& target, std::string& dir, std::string& name) {
  std::string t = target;
  while (!t.empty() && t.back() == '/') t.pop_back();
  if (t.empty()) return false;
  size_t slash = t.rfind('/');
  if (slash == std::string::npos) {
    dir = "";
    name = t;
  } else {
    name = t.substr(slash + 1);
    dir = t.substr(0, slash);
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
    if (dir.empty()) dir = "/";
  }
  return !(name.empty() || name == "." || name == "..");
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The directory that holds `path`: nothing for a path without one ("" or "/").
std::optional<std::string> parent_directory(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty() || p == "/") return std::nullopt;
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return std::string("/");
  p.resize(slash);
  return p;
}

// Syncs a directory, so that the names entered in it last survive a power
// loss. Best effort, as what it makes durable is in place already: one more
// try, then a Warn.
void sync_directory(const std::string& dir) {
  const char* name = dir.empty() ? "." : dir.c_str();
  int code = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const UniqueFd fd(::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd && ::fsync(fd.get()) == 0) return;
    code = errno;
  }
  LOG_WARN_LIMITED_BY(dir, kTarget, "Failed to sync configuration directory '{}': {}", dir,
                      errno_message(code));
}

// mkdir -p; new directories are 0755 whatever the umask. The parent of every
// directory made here is synced: without it a file system that does not order
// its metadata may lose the new directories, and with them the file stored in
// them, at a power loss.
bool create_directories(const std::string& dir) {
  std::vector<std::string> missing;
  for (std::optional<std::string> p = dir; p && !p->empty() && *p != "/";
       p = parent_directory(*p)) {
    struct stat st {};
    if (::stat(p->c_str(), &st) == 0) break;
    if (errno != ENOENT) break;  // make_directories reports it
    missing.push_back(*p);
  }
  if (make_directories(dir, 0755) != 0) return false;
  // Outermost first, the order in which they were entered.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (std::optional<std::string> up = parent_directory(*it)) sync_directory(*up);
  }
  return true;
}

bool write_all(int fd, std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// Moves an unreadable file out of the way, once, so that the store about to
// replace it does not destroy what it may still hold.
bool move_aside_if_unreadable(const std::string& target) {
  if (!is_unreadable(target)) return true;
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) return false;
    forget_unreadable(target);  // gone meanwhile: nothing to keep
    return true;
  }
  // The copy may hold a secret key whatever mode the damaged file had; it is
  // made private before it takes its new name.
  if (S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600 && ::chmod(target.c_str(), 0600) != 0)
    return false;
  for (uint64_t attempt = 1; attempt <= kMaxTemporaryNameTries; ++attempt) {
    std::string aside = target + ".bad-" + std::to_string(nanos_since_epoch().value_or(attempt));
    struct stat other {};
    if (::lstat(aside.c_str(), &other) == 0) continue;
    if (::rename(target.c_str(), aside.c_str()) != 0) {
      if (errno == ENOENT) {
        forget_unreadable(target);
        return true;
      }
      return false;
    }
    forget_unreadable(target);
    LOG_WARN(kTarget, "Moved unreadable config '{}' aside to '{}'", target, aside);
    return true;
  }
  return false;
}

// Open errors that mean the path names no regular file: a component that is
// not a directory, a symbolic-link loop, a device or socket without a driver,
// a directory. Every other error may pass.
bool names_no_regular_file(int code) {
  return code == ENOTDIR || code == ELOOP || code == ENXIO || code == EISDIR;
}

// What keeps the directory chain of the configuration file at `path` from
// leading to it: a component that is not a directory, a loop, a link to
// nothing, or a home that is not there. Directories below the home may be
// missing (the first store makes them); the home itself may not, as a home on
// a volume that is not mounted reads as missing. Nothing when the chain holds
// up to the first missing directory, or to the file.
std::optional<std::string_view> broken_directory_chain(const std::string& path) {
  std::string dir, name;
  if (!split_target(path, dir, name) || dir.empty()) return std::nullopt;
  std::string home = macplat::home_dir().value_or(std::string());
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  const bool under_home = !home.empty() && dir.size() >= home.size() &&
                          dir.compare(0, home.size(), home) == 0 &&
                          (dir.size() == home.size() || dir[home.size()] == '/' || home == "/");
  // Each prefix of `dir` that ends at a component, shortest first.
  for (size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
    const std::string prefix = end == std::string::npos ? dir : dir.substr(0, end);
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return "not a directory";
    } else {
      const int code = errno;
      if (code != ENOENT) return code == ELOOP ? "a loop" : "not readable";
      if (::lstat(prefix.c_str(), &st) == 0) return "a link to nothing";
      if (under_home && prefix.size() <= home.size()) return "no home directory";
      return std::nullopt;
    }
    if (end == std::string::npos) return std::nullopt;
  }
}

// The part of a file name that its temporary files begin with, before the ".".
std::string temporary_stem(std::string_view target_file_name) {
  std::string stem(target_file_name);
  size_t dot = stem.rfind('.');
  if (dot != std::string::npos && dot != 0) stem.resize(dot);
  return stem;
}

// Consumes a run of decimal digits at the front of `s`; nothing without one or
// on overflow.
std::optional<uint64_t> take_number(std::string_view& s) {
  size_t n = 0;
  uint64_t v = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
    uint64_t digit = static_cast<uint64_t>(s[n] - '0');
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
    ++n;
  }
  if (n == 0) return std::nullopt;
  s.remove_prefix(n);
  return v;
}

bool take(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// The process id in `entry` when it is a temporary name of a file with `stem`:
// "<stem>.<pid>_ThreadId(<n>)_<stamp>".
std::optional<pid_t> temporary_owner(std::string_view entry, std::string_view stem) {
  if (!take(entry, stem) || !take(entry, ".")) return std::nullopt;
  std::optional<uint64_t> pid = take_number(entry);
  if (!pid || *pid == 0 || *pid > static_cast<uint64_t>(INT_MAX)) return std::nullopt;
  if (!take(entry, "_ThreadId(") || !take_number(entry) || !take(entry, ")_") ||
      !take_number(entry) || !entry.empty())
    return std::nullopt;
  return static_cast<pid_t>(*pid);
}

bool process_runs(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// The modification time of each directory as it was when it was last listed
// for leftovers of a file (or last changed by this process's own store, which
// leaves none): a leftover can only have appeared since if the directory
// changed, and a stat is much cheaper than a listing.
using ListedDirectories = std::map<std::string, timespec>;
RwLocked<ListedDirectories>& listed_directories() {
  static NoDestructor<RwLocked<ListedDirectories>> v;
  return *v;
}

std::optional<timespec> directory_mtime(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.empty() ? "." : dir.c_str(), &st) != 0) return std::nullopt;
  return st.st_mtim;
}

bool directory_changed(const std::string& dir, const std::string& name) {
  std::optional<timespec> now = directory_mtime(dir);
  if (!now) return true;
  return listed_directories().read([&](const ListedDirectories& at) {
    auto it = at.find(join(dir, name));
    return it == at.end() || it->second.tv_sec != now->tv_sec || it->second.tv_nsec != now->tv_nsec;
  });
}

void note_directory_listed(const std::string& dir, const std::string& name) {
  std::optional<timespec> now = directory_mtime(dir);
  listed_directories().write([&](ListedDirectories& at) {
    if (now) {
      at[join(dir, name)] = *now;
    } else {
      at.erase(join(dir, name));
    }
  });
}

// Removes the temporary files of `name` in `dir` that a store of a process no
// longer running left behind (it was killed between creating and renaming
// them). Only regular files are removed, by name relative to the directory,
// and no link is followed; this process's own names are never touched, nor
// those of a process that runs. Best effort: a directory that cannot be read
// is left as it is.
void remove_leftover_temporaries(const std::string& dir, const std::string& name) {
  if (!directory_changed(dir, name)) return;
  UniqueFd dfd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) return;
  DIR* d = ::fdopendir(dfd.get());
  if (d == nullptr) return;
  // The stream owns the descriptor from here on.
  const int dir_fd = dfd.release();
  const std::string stem = temporary_stem(name);
  const pid_t self = ::getpid();
  std::vector<std::string> leftovers;
  while (const dirent* e = ::readdir(d)) {
    std::optional<pid_t> owner = temporary_owner(e->d_name, stem);
    if (!owner || *owner == self || process_runs(*owner)) continue;
    struct stat st {};
    if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    leftovers.emplace_back(e->d_name);
  }
  for (const std::string& leftover : leftovers) {
    if (::unlinkat(dir_fd, leftover.c_str(), 0) == 0)
      LOG_INFO(kTarget, "Removed temporary file '{}' left by an interrupted store",
               join(dir, leftover));
  }
  ::closedir(d);
  note_directory_listed(dir, name);
}

std::atomic<uint64_t> g_next_thread_number{1};

}  // namespace

void set_temporary_stamp_source(std::optional<uint64_t> (*source)()) {
  g_stamp_source.store(source, std::memory_order_release);
}

uint64_t current_thread_number() {
  thread_local uint64_t n = g_next_thread_number.fetch_add(1, std::memory_order_relaxed);
  return n;
}

// "ThreadId(<n>)" is a fixed record format: the name is matched back by
// temporary_owner, also in names an older run left behind.
std::string temporary_file_name(std::string_view target_file_name, long pid, uint64_t thread,
                                uint64_t stamp) {
  return temporary_stem(target_file_name) + "." + std::to_string(pid) + "_ThreadId(" +
         std::to_string(thread) + ")_" + std::to_string(stamp);
}

Result<TomlTable> parse_config_text(std::string_view content) {
  if (!is_valid_utf8(content)) return Err(std::string(kLoadReadFailed));
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  // Only one mark is skipped: parse_toml refuses a second one.
  if (content.substr(0, kBom.size()) == kBom) content.remove_prefix(kBom.size());
  return parse_toml(content);
}

Result<TomlTable> parse_config_text_taking(std::string content, TomlStringTable& table) {
  if (!is_valid_utf8(content)) return Err(std::string(kLoadReadFailed));
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (std::string_view(content).substr(0, kBom.size()) == kBom) content.erase(0, kBom.size());
  return parse_toml_taking(std::move(content), table);
}

std::string config_file_path_text(std::string_view suffix) { return config_file_path(suffix); }

namespace detail {

void report_load_failure(const std::string& path, std::string_view text) {
  remember_unreadable(path);
  LOG_ERROR_LIMITED_BY(path, kTarget, "Failed to load config '{}': {}", path, text);
}

void release_after_large_load(size_t bytes) {
  if (bytes >= kLargeStoreBytes) ::malloc_trim(0);
}

namespace {

LoadState load_document_seen(const std::string& path, TomlTable& doc, std::string& failure,
                             size_t& bytes, FileIdentity& seen, TomlStringTable* table) {
  std::string dir, name;
  if (split_target(path, dir, name)) remove_leftover_temporaries(dir, name);
  const auto unavailable = [&](std::string_view text) {
    // Says nothing about the content: remembered nowhere, so that nothing is
    // moved aside or replaced on its account.
    LOG_ERROR_LIMITED_BY(path, kTarget, "Failed to load config '{}': {}", path, text);
    failure = std::string(text);
    return LoadState::Unavailable;
  };
  const auto unreadable = [&](std::string_view text) {
    report_load_failure(path, text);
    return LoadState::Unreadable;
  };
  // Looked at before it is opened, so that a device is never opened at all;
  // the open does not block either, and what it opened is checked again.
  // A file that is not there, or not reached, says something about the file
  // only when its directories are what they should be: a home that is a file,
  // a loop or a volume not mounted yet says nothing about the records, which
  // are neither defaults nor damaged then.
  const auto not_opened = [&](int code) {
    seen = {.code = code};
    if (code != ENOENT && !names_no_regular_file(code)) return unavailable(kLoadOpenFailed);
    if (broken_directory_chain(path)) return unavailable(kLoadOpenFailed);
    if (code == ENOENT) return LoadState::Missing;
    return unreadable(kLoadOpenFailed);
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return not_opened(errno);
  seen = identity_of(st);
  if (!S_ISREG(st.st_mode)) return unreadable(kLoadReadFailed);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return not_opened(errno);
  if (::fstat(fd.get(), &st) != 0) return unavailable(kLoadReadFailed);
  seen = identity_of(st);
  if (!S_ISREG(st.st_mode)) return unreadable(kLoadReadFailed);
  std::string content;
  try {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return unavailable(kLoadReadFailed);
      }
      if (n == 0) break;
      content.append(buf, static_cast<size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    return unavailable(kLoadReadFailed);
  }
  fd.reset();
  bytes = content.size();
  auto parsed =
      table ? parse_config_text_taking(std::move(content), *table) : parse_config_text(content);
  if (!parsed) return unreadable(parsed.error().message);
  doc = std::move(*parsed);
  return LoadState::Loaded;
}

}  // namespace

LoadState load_document(const std::string& path, TomlTable& doc, std::string& failure,
                        size_t& bytes, bool record_source, TomlStringTable* table) {
  FileIdentity seen;
  const LoadState state = load_document_seen(path, doc, failure, bytes, seen, table);
  if (record_source && state != LoadState::Unavailable) remember_record_source(path, seen);
  return state;
}

uint64_t replaced_files_found() { return g_replaced_files_found.load(std::memory_order_acquire); }

bool record_source_replaced(const std::string& path) {
  const std::optional<FileIdentity> source =
      record_sources().read([&](const RecordSources& at) -> std::optional<FileIdentity> {
        auto it = at.find(path);
        if (it == at.end()) return std::nullopt;
        return it->second;
      });
  if (!source) return false;
  // Only a file can be written over: where nothing stands, or nothing can be
  // looked at, the store goes ahead (and fails if the directories are not
  // there).
  const FileIdentity now = identity_at(path);
  return now.code == 0 && now != *source;
}

bool store_document(std::string_view suffix, const TomlTable& doc) {
  return store_config_text(suffix, render_pretty_toml(doc));
}

}  // namespace detail

namespace {
Result<void> write_text(const std::string& target, std::string_view text, FileIdentity* written);
}

bool store_config_text(std::string_view suffix, Result<std::string> text) {
  const std::string path = config_file_path_text(suffix);
  Result<void> r = Ok();
  if (!text) {
    r = Err(std::string(kSerializeFailed));
  } else if (detail::record_source_replaced(path)) {
    // The record was made from another file (or from none): written over
    // this one, it would destroy records it never held. The record is made
    // again from this file at its next use.
    g_replaced_files_found.fetch_add(1, std::memory_order_acq_rel);
    r = Err(std::string(kFileReplaced));
  } else {
    FileIdentity written;
    r = write_text(path, *text, &written);
    if (r) note_stored(path, written);
  }
  const size_t size = text ? text->size() : 0;
  text = Err(std::string());
  // A large record leaves its text, its copies and the frame it came in as
  // free heap that the allocator would keep for good.
  if (size >= kLargeStoreBytes) ::malloc_trim(0);
  if (!r) {
    LOG_ERROR_LIMITED_BY(suffix, kTarget, "Failed to store {} config: {}", suffix,
                         r.error().message);
    return false;
  }
  return true;
}

Result<void> atomic_write_file(const std::string& target, const TomlTable& doc) {
  std::string dir, name;
  if (!split_target(target, dir, name))
    return Err("Bad configuration directory: " + target + " is a root or prefix");
  if (!create_directories(dir)) return Err(std::string(kCreateDirFailed));
  auto text = render_pretty_toml(doc);
  if (!text) return Err(std::string(kSerializeFailed));
  return atomic_write_text(target, *text);
}

Result<void> atomic_write_text(const std::string& target, std::string_view text) {
  return write_text(target, text, nullptr);
}

namespace {

// atomic_write_text; `written` gets what now stands at the target.
Result<void> write_text(const std::string& target, std::string_view text, FileIdentity* written) {
  std::string dir, name;
  if (!split_target(target, dir, name))
    return Err("Bad configuration directory: " + target + " is a root or prefix");
  if (!create_directories(dir)) return Err(std::string(kCreateDirFailed));
  remove_leftover_temporaries(dir, name);

  // A fresh name, created exclusively with its final mode: nobody can open the
  // file before it is private, and nothing planted at the name is followed.
  std::string temp;
  UniqueFd fd;
  for (uint64_t attempt = 1; attempt <= kMaxTemporaryNameTries && !fd; ++attempt) {
    temp =
        join(dir, temporary_file_name(name, static_cast<long>(::getpid()), current_thread_number(),
                                      nanos_since_epoch().value_or(attempt)));
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) return Err(std::string(kOpenFailed));

  auto fail = [&](std::string_view text_of_failure) -> Result<void> {
    fd.reset();
    ::unlink(temp.c_str());
    return Err(std::string(text_of_failure));
  };

  int rc;
  do {
    rc = ::fchmod(fd.get(), 0600);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(kPermissionsFailed);
  if (!write_all(fd.get(), text)) return fail(kWriteFailed);
  if (::fsync(fd.get()) != 0) return fail(kWriteFailed);
  if (written) {
    // The file as the rename puts it in place; one that cannot be looked at
    // matches no file, and the next store reads the file again first.
    struct stat st {};
    *written = ::fstat(fd.get(), &st) == 0 ? identity_of(st) : FileIdentity{.code = EIO};
  }
  if (fd.close() != 0) return fail(kWriteFailed);
  if (!move_aside_if_unreadable(target)) return fail(kMoveAsideFailed);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(kWriteFailed);
  sync_directory(dir);
  note_directory_listed(dir, name);
  return Ok();
}

}  // namespace

}  // namespace wyt_common::config

// The file-system side of an IPC listener: the hardened socket directory, the
// removal of stale entries through a descriptor of that directory, the pid file,
// and the process-table check of the instance a pid file names.
//
// Every open of a path that another account might have prepared is made with
// no-follow flags, and entries are examined and removed relative to a directory
// descriptor, so a link planted in the directory cannot redirect what is done.
// All calls block; descriptors opened here are closed on every path, except the
// prepared directory's, which the caller holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/wyt_common/src/base/result.h"
#include "libs/wyt_common/src/base/unique_fd.h"

namespace libtessarel::ipc::socket_dir {

// Permission bits of the socket directory and of the socket for `postfix`:
// 0o711 and 0o666 for protected postfixes, 0o700 and 0o600 for the others.
unsigned ipc_dir_mode(std::string_view postfix);
unsigned ipc_socket_mode(std::string_view postfix);

// The directory part of `path`; nothing for the empty path and the root.
std::optional<std::string> parent_path(const std::string& path);

struct ParentDirState {
  // The permission bits had to be changed, so entries left in the directory
  // may have been put there by someone else.
  bool repaired = false;
  // The directory was made by this start and put in place of whatever stood
  // at the path: nothing in it can be an older instance's.
  bool made_anew = false;
  // The prepared directory, open. The later steps work through it, and take
  // the path at its word only while the path still names this directory.
  wyt_common::UniqueFd fd;
};

// Makes `parent` a real directory (not a link) owned by the effective uid with
// the postfix's permission bits, creating it when it does not exist.
//
// Running as uid 0 on a protected postfix, a directory of root's at the path
// is kept. Anything else there (a link, a file, a FIFO, a directory of another
// account) is never entered, changed or removed: a directory made for the
// purpose beside it, under an unpredictable name, takes its place in one
// atomic step, and what stood there is left at that name with one Warn
// record. Otherwise a directory of another account, and anything that is not
// a directory, is refused.
wyt_common::Result<ParentDirState> prepare_ipc_parent_dir(std::string_view postfix,
                                                          const std::string& parent);

// True when `path`, not followed, names the directory open at `dir_fd`.
bool path_names_dir(const std::string& path, int dir_fd);

// True when entries in the way at the socket's and the pid file's names are
// cleared out of the way, non-empty directories included: a root service on a
// protected postfix, whose directory nobody else can write to once it is
// prepared.
bool clears_entries_in_the_way(std::string_view postfix);

// Removes the entry `entry` of the open directory `dir_fd` without following
// links (an empty directory is removed too; a non-empty one is an error unless
// `clear_full_dirs`, when it is moved aside in the same directory under an
// unpredictable name, neither entered nor removed). A missing entry is
// success. `parent` only names the directory in error texts.
wyt_common::Result<void> scrub_ipc_parent_dir(int dir_fd, const std::string& parent,
                                              std::string_view entry, bool clear_full_dirs = false);

// Removes a stale socket entry of `postfix` from the prepared directory
// `dir_fd` (named `parent`). Failures are not fatal: they are written as a
// Debug record and the caller binds anyway.
void remove_stale_ipc_socket(std::string_view postfix, int dir_fd, const std::string& parent);

// Removes the socket entry and its pid file from a repaired directory; the first
// failure is returned.
wyt_common::Result<void> scrub_ipc_socket_entries(std::string_view postfix, int dir_fd,
                                                  const std::string& parent);

// The pid a pid file's first bytes name: optional white space, an optional "+",
// decimal digits that fit 64 bits and are not 0, optional white space.
std::optional<uint64_t> parse_ipc_pid(std::string_view bytes);

// The pid recorded at `pid_path`, read only from a regular file (never through a
// link) and from its first 64 bytes; nothing on any failure.
std::optional<uint64_t> read_ipc_pid_file(const std::string& pid_path);

// Writes this process's pid (mode 0o600) to the entry of the open directory
// `dir_fd` that `pid_path` ends in, refusing a link, a non-regular file, a file
// owned by another account and a file with other hard links.
wyt_common::Result<void> try_write_ipc_pid_file(int dir_fd, const std::string& pid_path);

// `try_write_ipc_pid_file`, whose failure is only written as a Warn record:
// the listener works without its pid file.
void write_ipc_pid_file(std::string_view postfix, int dir_fd, const std::string& pid_path);

// True when the process `pid` (its low 32 bits) runs and has the same process
// name as this process.
bool pid_runs_same_program(uint64_t pid);

}  // namespace libtessarel::ipc::socket_dir

// The few system services whose spelling differs between the platforms the
// code builds on: sockets that are close-on-exec and non-blocking from their
// creation, sends that never raise SIGPIPE, thread names, file times, child
// processes and detached threads, renames that swap or never replace, and the
// fill of a local listener's queue. Everything else calls the system directly.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "libs/wyt_common/src/base/result.h"
#include "libs/wyt_common/src/base/unique_fd.h"

namespace wyt_common::os {

// A socket of `type` (SOCK_STREAM, SOCK_DGRAM) that is close-on-exec and
// non-blocking from the start, so no child started meanwhile inherits it.
// Fails with the system's error (see os_error): kResourceExhausted when no
// descriptor or buffer is left (EMFILE, ENFILE, ENOBUFS, ENOMEM),
// kPermissionDenied when the system refuses this kind of socket to the
// process (EACCES, EPERM), kInvalidArgument for an unknown type (EINVAL).
Result<UniqueFd> open_socket(int family, int type, int protocol);

// The next connection waiting on `listener`, close-on-exec and non-blocking
// from the start; an empty descriptor when none is waiting (EAGAIN) or the
// call was interrupted (EINTR). Fails with the system's error otherwise:
// kResourceExhausted when this process or the system has no descriptor or
// buffer left to take it (EMFILE, ENFILE, ENOBUFS, ENOMEM), kUnavailable when
// the connection was given up before it was taken (ECONNABORTED).
Result<UniqueFd> accept_connection(int listener);

// send(2) that reports a peer gone as EPIPE instead of raising SIGPIPE,
// whatever the process does with that signal.
ssize_t send_no_signal(int fd, const void* data, size_t len);

// Names the calling thread as tools that list threads show it. The system
// refuses a name of more than 15 bytes and leaves the old one in place.
void name_current_thread(const char* name);

// The last modification of the file `st` describes.
timespec modification_time(const struct stat& st);

// Puts the entry `from` (relative to the directory `from_dir`, or AT_FDCWD)
// at `to` and the entry at `to` at `from`, in one step: no one sees either
// name free. Both must exist (ENOENT otherwise). 0, or -1 with errno set.
int rename_exchange(int from_dir, const char* from, int to_dir, const char* to);

// Moves `from` to `to` in one step, only when nothing is at `to` (EEXIST
// otherwise). 0, or -1 with errno set.
int rename_noreplace(int from_dir, const char* from, int to_dir, const char* to);

// Whether the listening local stream socket bound at the file `socket_file`
// describes (its device and inode) has its queue of connections waiting to be
// accepted full, so that a connect now would be refused. Nothing when no such
// listener is found or the system cannot tell.
std::optional<bool> local_listener_full(const struct stat& socket_file);

// A program to start as a child process.
struct SpawnSpec {
  // A path, or with `search_path` a name looked up in PATH.
  std::string program;
  bool search_path = false;
  // The whole argument vector, the program's own name first.
  std::vector<std::string> argv;
};

// Starts `spec` as a child with this process's environment, working directory
// and standard descriptors, and gives its pid. Whatever this process ignores,
// handles or blocks, the child starts as a fresh program would: every signal
// at its default action and none blocked. The caller waits for the child.
// Fails with the error of the step that failed (see os_error): kNotFound when
// the program does not exist (ENOENT), kPermissionDenied when it may not be
// run (EACCES), kResourceExhausted without the memory for it (ENOMEM),
// kUnavailable while the limit of processes is reached (EAGAIN),
// kInvalidArgument for an empty argument vector (EINVAL).
Result<pid_t> spawn_process(const SpawnSpec& spec);

namespace detail {
[[noreturn]] void thread_start_failed();
}  // namespace detail

// Runs `body` on a new, detached, unnamed thread and returns at once. A thread
// that cannot be started is a fatal error ("failed to spawn thread").
template <class F>
void spawn_detached(F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::system_error&) {
    detail::thread_start_failed();
  }
}

}  // namespace wyt_common::os

/*
 * Produces the platform UUID text, or a failure message, by one of two routes chosen at compile
 * time. On Apple platforms a child `ioreg` writes into a pipe, and the collected output goes to a
 * line parser. Elsewhere the bytes of /etc/machine-id are gathered and handed to a strict
 * formatter. Both the parser and the formatter work on plain text and touch no system state, so
 * they can be called without the platform behind them. System call failures become messages that
 * carry the strerror text.
 */
#include "libs/macplat/src/machine_uid.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace macplat {
namespace {

constexpr std::string_view kNoUuid =
    "No matching IOPlatformUUID in `ioreg -rd1 -c IOPlatformExpertDevice` command.";

PlatformUuid failure(std::string message) { return PlatformUuid{std::nullopt, std::move(message)}; }

// A descriptor closed when its owner goes. This layer sits below the common
// library and so keeps its own.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  // Copying is disabled because two owners would close the same descriptor number twice.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The child's file actions and attributes: output into the pipe, no input,
// and every signal at its default action with none blocked, whatever this
// process ignores or blocks. 0, or the error number of the step that failed.
class IoregSpawn {
 public:
  IoregSpawn() {
    // A constructor cannot return the error, so it is kept in error_ for prepare() to report. The
    // two have_ flags record which init calls succeeded, and the destructor destroys just those.
    if ((error_ = posix_spawn_file_actions_init(&actions_)) != 0) return;
    have_actions_ = true;
    if ((error_ = posix_spawnattr_init(&attr_)) != 0) return;
    have_attr_ = true;
  }
  ~IoregSpawn() {
    if (have_attr_) posix_spawnattr_destroy(&attr_);
    if (have_actions_) posix_spawn_file_actions_destroy(&actions_);
  }
  IoregSpawn(const IoregSpawn&) = delete;
  IoregSpawn& operator=(const IoregSpawn&) = delete;

  // Must succeed before spawn() is called. The first failing step ends the chain and its error
  // number is both stored and returned.
  int prepare(int out_fd) {
    if (error_ != 0) return error_;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    if ((error_ = posix_spawn_file_actions_adddup2(&actions_, out_fd, 1)) != 0 ||
        (error_ = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0)) != 0 ||
        (error_ = posix_spawnattr_setsigdefault(&attr_, &all)) != 0 ||
        (error_ = posix_spawnattr_setsigmask(&attr_, &none)) != 0)
      return error_;
    // The signal set and mask stored above take effect only when these flags are set.
    error_ = posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    return error_;
  }
  // posix_spawnp returns its error number instead of setting errno, so callers pass the result
  // itself to strerror.
  int spawn(pid_t* pid, char* const argv[]) {
    return posix_spawnp(pid, "ioreg", &actions_, &attr_, argv, environ);
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  int error_ = 0;
  bool have_actions_ = false;
  bool have_attr_ = false;
};

std::string_view trim_value(std::string_view v) {
  auto is_trimmed = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '"'; };
  while (!v.empty() && is_trimmed(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_trimmed(v.back())) v.remove_suffix(1);
  return v;
}

}  // namespace

PlatformUuid parse_ioreg_platform_uuid(std::string_view out) {
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    // Moves past this line before it is examined, so every `continue` makes progress. A last line
    // without a newline leaves an empty view, which ends the loop.
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    if (line.find("IOPlatformUUID") == std::string_view::npos) continue;
    size_t eq = line.find('=');
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1);
    return PlatformUuid{std::string(trim_value(value)), {}};
  }
  return failure(std::string(kNoUuid));
}

PlatformUuid read_ioreg_platform_uuid() {
  int fds[2];
  // Close-on-exec keeps the child from holding the original pipe ends after exec; its output goes
  // through the duplicate made on descriptor 1.
  if (pipe2(fds, O_CLOEXEC) != 0) return failure(std::string("pipe: ") + std::strerror(errno));
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);
  char arg0[] = "ioreg", arg1[] = "-rd1", arg2[] = "-c", arg3[] = "IOPlatformExpertDevice";
  char* argv[] = {arg0, arg1, arg2, arg3, nullptr};
  pid_t pid = 0;
  int rc;
  {
    IoregSpawn spawn;
    rc = spawn.prepare(write_end.get());
    if (rc == 0) rc = spawn.spawn(&pid, argv);
  }
  // The parent's write end has to go before the read loop: while it stays open, read() would never
  // report end of file, even after the child has exited.
  write_end.reset();
  if (rc != 0) return failure(std::string("Failed to run ioreg: ") + std::strerror(rc));
  std::string output;
  char buf[4096];
  for (;;) {
    ssize_t n = read(read_end.get(), buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  // Closed before the wait, so a child still writing gets a broken pipe instead of blocking on a
  // full one while this process waits for it.
  read_end.reset();
  int status = 0;
  // Reaps the child so that it does not stay a zombie; a wait interrupted by a signal is repeated.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return parse_ioreg_platform_uuid(output);
}

PlatformUuid platform_uuid_from_machine_id(std::string_view text) {
  // Drops a single newline. With two at the end, 33 characters remain and the length check rejects
  // the text.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.size() != 32) return failure("Invalid machine-id");
  std::string uuid;
  for (size_t i = 0; i < text.size(); ++i) {
    // isxdigit and toupper need a value in the unsigned char range; a negative char would be
    // undefined behaviour.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isxdigit(c)) return failure("Invalid machine-id");
    // The dash goes in before the digit at these indexes: "3d1219c7c4c5..." gives "3D1219C7", then
    // at i == 8 a dash, then "C4C5".
    if (i == 8 || i == 12 || i == 16 || i == 20) uuid.push_back('-');
    uuid.push_back(static_cast<char>(std::toupper(c)));
  }
  return PlatformUuid{std::move(uuid), {}};
}

PlatformUuid read_platform_uuid() {
#if defined(__APPLE__)
  return read_ioreg_platform_uuid();
#else
  const Fd fd(open("/etc/machine-id", O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0)
    return failure(std::string("Failed to open /etc/machine-id: ") + std::strerror(errno));
  std::string text;
  char buf[128];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
      if (text.size() > 64) break;  // far longer than any machine-id; rejected below
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return failure(std::string("Failed to read /etc/machine-id: ") + std::strerror(errno));
    }
  }
  return platform_uuid_from_machine_id(text);
#endif
}

}  // namespace macplat

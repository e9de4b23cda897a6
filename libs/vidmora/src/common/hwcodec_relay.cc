/*
 * Keeps the hardware-codec report that a process receives and runs the child process expected to
 * produce it. launch_codec_probe passes a once-latch and detaches a worker, which polls the child,
 * kills it if it outlasts the polls, and logs how it ended. The report does not come back through
 * that worker; store_ipc_config takes it as text, writes the file, then sets the record and after
 * it the received flag. Record and flag have separate locks that are not held together, so the
 * order of these two steps matters to readers.
 */
#include "libs/vidmora/src/common/hwcodec_relay.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "libs/macplat/src/user.h"
#include "libs/vidmora/src/common/hwcodec_store.h"
#include "libs/wyt_common/src/base/errno_text.h"
#include "libs/wyt_common/src/base/no_destructor.h"
#include "libs/wyt_common/src/base/os.h"
#include "libs/wyt_common/src/log/log.h"

namespace vidmora::common::hwcodec {
namespace {

using wyt_common::os_error_debug;
using wyt_common::os_error_text;

constexpr const char* kTarget = "vidmora::common::hwcodec";
// Where the failed kill is reported from, in the form every ignored error takes.
constexpr const char* kKillCallSite =
    ", vidmora::common::hwcodec:libs/vidmora/src/common/hwcodec:738:21";

struct IpcConfig {
  std::mutex mu;
  std::optional<HwCodecConfig> config;
};
IpcConfig& ipc_config() {
  static wyt_common::NoDestructor<IpcConfig> v;
  return *v;
}

struct IpcConfigReceived {
  std::mutex mu;
  bool received = false;
};
IpcConfigReceived& ipc_config_received() {
  static wyt_common::NoDestructor<IpcConfigReceived> v;
  return *v;
}

// The latch alone decides whether a check starts; the counter beside it only records that it did.
std::once_flag& probe_latch() {
  static wyt_common::NoDestructor<std::once_flag> v;
  return *v;
}
std::atomic<int>& probe_starts() {
  static wyt_common::NoDestructor<std::atomic<int>> v(0);
  return *v;
}

void sleep_fully(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return;
  // tv_nsec must stay below one second, so the duration is split: 1.5 s becomes 1 s and 500000000
  // ns.
  timespec left{static_cast<time_t>(d.count() / 1000000000),
                static_cast<long>(d.count() % 1000000000)};
  // On EINTR nanosleep stores the unslept time in its second argument, so passing the same struct
  // twice continues with the remainder. Any other error ends the wait.
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Goes by the macros because signal numbers differ between systems: SIGUSR1 is 30 on macOS but 10
// on x86 Linux.
const char* signal_name(int sig) {
  switch (sig) {
    case SIGHUP:
      return "SIGHUP";
    case SIGINT:
      return "SIGINT";
    case SIGQUIT:
      return "SIGQUIT";
    case SIGILL:
      return "SIGILL";
    case SIGTRAP:
      return "SIGTRAP";
    case SIGABRT:
      return "SIGABRT";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGKILL:
      return "SIGKILL";
    case SIGUSR1:
      return "SIGUSR1";
    case SIGSEGV:
      return "SIGSEGV";
    case SIGUSR2:
      return "SIGUSR2";
    case SIGPIPE:
      return "SIGPIPE";
    case SIGALRM:
      return "SIGALRM";
    case SIGTERM:
      return "SIGTERM";
    case SIGCHLD:
      return "SIGCHLD";
    case SIGCONT:
      return "SIGCONT";
    case SIGSTOP:
      return "SIGSTOP";
    case SIGTSTP:
      return "SIGTSTP";
    case SIGTTIN:
      return "SIGTTIN";
    case SIGTTOU:
      return "SIGTTOU";
    case SIGURG:
      return "SIGURG";
    case SIGXCPU:
      return "SIGXCPU";
    case SIGXFSZ:
      return "SIGXFSZ";
    case SIGVTALRM:
      return "SIGVTALRM";
    case SIGPROF:
      return "SIGPROF";
    case SIGWINCH:
      return "SIGWINCH";
    case SIGIO:
      return "SIGIO";
    case SIGSYS:
      return "SIGSYS";
    default:
      return "";
  }
}

// False for the empty path, the root, and a path ending in "..".
bool has_file_name(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return false;
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Trailing slashes are already gone, so "/opt/tool/" is judged by "tool" and passes, while
  // "/opt/.." does not. A path without a slash is judged whole.
  return last != "..";
}

// A child can be reaped only once, after which the system may reuse its pid. status_ therefore
// serves as the remembered result and as the mark that pid_ must not be used again; each method
// looks at it before making a system call.
class PosixChild final : public CodecChild {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid) {}

  int try_wait(std::optional<int>& status) override {
    if (status_) {
      status = status_;
      return 0;
    }
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r < 0) return errno;
    // With WNOHANG, zero means that the child exists but has not ended, which is a success without
    // a status.
    if (r == 0) {
      status.reset();
      return 0;
    }
    status_ = st;
    status = st;
    return 0;
  }

  int kill() override {
    // Once reaped, the pid may belong to another process by now.
    if (status_) return 0;
    return ::kill(pid_, SIGKILL) == 0 ? 0 : errno;
  }

  int wait(int& status) override {
    if (!status_) {
      int st = 0;
      for (;;) {
        if (::waitpid(pid_, &st, 0) >= 0) break;
        // A signal handled by this thread can interrupt the blocking wait without the child having
        // ended, so only other errors are passed on.
        if (errno != EINTR) return errno;
      }
      status_ = st;
    }
    status = *status_;
    return 0;
  }

 private:
  pid_t pid_;
  std::optional<int> status_;
};

}  // namespace

// The raw value packs several facts: 768 (0x300) is exit status 3, 9 is death by signal 9, and 139
// is signal 11 with the core-dump bit 128 added.
std::string exit_status_text(int raw) {
  if (WIFEXITED(raw)) return "exit status: " + std::to_string(WEXITSTATUS(raw));
  if (WIFSIGNALED(raw)) {
    int sig = WTERMSIG(raw);
    std::string s = "signal: " + std::to_string(sig);
    // Real-time signals have no name to show.
    if (const char* name = signal_name(sig); *name != '\0') s += std::string(" (") + name + ")";
    if (WCOREDUMP(raw)) s += " (core dumped)";
    return s;
  }
  if (WIFSTOPPED(raw)) {
    int sig = WSTOPSIG(raw);
    std::string s = "stopped (not terminated) by signal: " + std::to_string(sig);
    if (const char* name = signal_name(sig); *name != '\0') s += std::string(" (") + name + ")";
    return s;
  }
  if (WIFCONTINUED(raw)) return "continued (WIFCONTINUED)";
  // The longest text is "0x", eight digits and the terminator, 11 bytes in all.
  char hex[16];
  std::snprintf(hex, sizeof hex, "%#x", static_cast<unsigned>(raw));
  return "unrecognised wait status: " + std::to_string(raw) + " " + hex;
}

void store_ipc_config(std::string text) {
  auto read = read_hwcodec_config_json(text);
  // A rejected text still counts as received, so the default record is stored and
  // launch_codec_probe starts no check afterwards.
  HwCodecConfig config = read.ok() ? std::move(read).value() : HwCodecConfig{};
  LOG_INFO(kTarget, "set hwcodec config");
  LOG_DEBUG(kTarget, "{}", debug_string(config));
  // The file gets the parsed record written anew, not the incoming text, so unknown members are
  // dropped. This has to come before the move below, which takes the lists out of config.
  store_hwcodec_config_file(HwCodecConfigFile{json_write_hwcodec_config_pretty(config)});
  {
    IpcConfig& slot = ipc_config();
    std::lock_guard lock(slot.mu);
    slot.config = std::move(config);
  }
  {
    IpcConfigReceived& flag = ipc_config_received();
    std::lock_guard lock(flag.mu);
    flag.received = true;
  }
}

bool ipc_config_was_received() {
  IpcConfigReceived& flag = ipc_config_received();
  std::lock_guard lock(flag.mu);
  return flag.received;
}

std::optional<HwCodecConfig> ipc_config_snapshot() {
  // The flag first: the store sets it only after the record is in place.
  if (!ipc_config_was_received()) return std::nullopt;
  IpcConfig& slot = ipc_config();
  std::lock_guard lock(slot.mu);
  return slot.config;
}

int codec_probe_starts() { return probe_starts().load(); }

void forget_process_state() {
  {
    // Cleared before the record, the reverse of the store, so that a raised flag goes with a
    // record in place.
    IpcConfigReceived& flag = ipc_config_received();
    std::lock_guard lock(flag.mu);
    flag.received = false;
  }
  {
    IpcConfig& slot = ipc_config();
    std::lock_guard lock(slot.mu);
    slot.config.reset();
  }
  probe_starts().store(0);
  // A once_flag cannot be rearmed; a fresh one takes its place.
  std::once_flag& latch = probe_latch();
  std::destroy_at(&latch);
  std::construct_at(&latch);
}

void launch_codec_probe() {
  // This and the next test stand before the latch, so returning here does not use it up: a later
  // call can still start the check once the option has changed.
  if (hwcodec_option("enable-hwcodec") == "N") return;
  if (ipc_config_was_received()) return;
  // The latch is spent once the worker is launched, even if that worker then fails to start a
  // child; such a failure is not retried in this process.
  std::call_once(probe_latch(), [] {
    probe_starts().fetch_add(1);
    wyt_common::os::spawn_detached(run_codec_probe);
  });
}

std::unique_ptr<CodecChild> spawn_codec_child(const std::string& path) {
  // The service ignores SIGPIPE and its worker may block signals; the check
  // starts as a fresh program would.
  const auto child = wyt_common::os::spawn_process({path, false, {path, "--check-hwcodec-config"}});
  if (!child) return nullptr;
  return std::make_unique<PosixChild>(*child);
}

CodecProbeDeps default_codec_probe_deps() {
  CodecProbeDeps deps;
  deps.sleep = sleep_fully;
  deps.executable_path = macplat::executable_path;
  deps.spawn = spawn_codec_child;
  return deps;
}

void run_codec_probe() { run_codec_probe_with(default_codec_probe_deps()); }

void run_codec_probe_with(const CodecProbeDeps& deps) {
  std::optional<std::string> path = deps.executable_path();
  if (!path || !has_file_name(*path)) return;
  std::unique_ptr<CodecChild> child = deps.spawn(*path);
  if (!child) return;

  std::optional<int> status;
  bool lost = false;  // the child can no longer be waited for
  // Each round sleeps before it looks, so a child that ends after 50 ms is noticed at the first
  // poll, after 1 s by default. Thirty such rounds make up the time limit.
  for (int i = 0; i < deps.polls && !status; ++i) {
    deps.sleep(deps.poll_interval);
    std::optional<int> seen;
    int err = child->try_wait(seen);
    if (err == ECHILD) {
      // Someone else reaped it: its pid may name an unrelated process now, so
      // it must not be killed.
      lost = true;
      break;
    }
    // Errors other than ECHILD are not final; the next round simply asks again.
    if (err == 0 && seen) status = seen;
  }
  if (!status && !lost) {
    if (int err = child->kill(); err != 0)
      LOG_DEBUG(kTarget, "{}{}", os_error_debug(err), kKillCallSite);
  }
  // Gives a child that was just killed time to end, so that the non-blocking look below usually
  // finds its status. The pause is made on every path, also when the status is already known.
  deps.sleep(deps.settle);

  if (!status) {
    std::optional<int> seen;
    // A lost child comes here too; its wait fails again with ECHILD, and that is what gets logged
    // as the error.
    if (int err = child->try_wait(seen); err != 0) {
      LOG_ERROR(kTarget, "Check hwcodec config, error attempting to wait: {}", os_error_text(err));
      return;
    }
    if (!seen) {
      LOG_INFO(kTarget, "Check hwcodec config, status not ready yet, let's really wait");
      int raw = 0;
      // Blocking here reaps a child that is slow to die instead of leaving a zombie. This path
      // logs the raw number, such as 9 after the kill, and skips the summary at the end.
      if (int err = child->wait(raw); err != 0) {
        LOG_INFO(kTarget, "Check hwcodec config, wait result: Err({})", os_error_debug(err));
      } else {
        LOG_INFO(kTarget, "Check hwcodec config, wait result: Ok(ExitStatus(unix_wait_status({})))",
                 raw);
      }
      return;
    }
    status = seen;
  }
  // Reached by a child that ended by itself and by one killed and reaped in time; the latter reads
  // "signal: 9 (SIGKILL)".
  LOG_INFO(kTarget, "Check hwcodec config, exit with: {}", exit_status_text(*status));
}

}  // namespace vidmora::common::hwcodec

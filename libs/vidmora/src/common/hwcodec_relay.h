// The process's copy of the hardware-codec report, and the one check process
// per service process that is expected to produce it.
//
// The report is kept in memory from the first store on and written to the
// "_hwcodec" file; nothing is read back from that file, so every process starts
// without a report. The check is this same executable started again with the
// single argument "--check-hwcodec-config"; it is watched for about 30 seconds
// and killed when it has not ended by then.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "libs/vidmora/src/common/hwcodec.h"

namespace vidmora::common::hwcodec {

// Reads `text` as a report (a rejected text stands for the default record),
// logs it, writes the "_hwcodec" file and keeps the record as the process's
// report. A failed file write is logged and the record is kept all the same.
void store_ipc_config(std::string text);

// A copy of the stored report, or nothing before the first store.
std::optional<HwCodecConfig> ipc_config_snapshot();

// True from the first store_ipc_config on.
bool ipc_config_was_received();

// Starts the check on a detached worker unless the option "enable-hwcodec" is
// exactly "N", a report was already received, or a check was already started
// in this process. Returns at once; concurrent callers start one check only.
void launch_codec_probe();

// The worker's body: starts the check process, waits for it and logs how it
// ended.
void run_codec_probe();

// ---- parts of the worker, replaceable in tests ----

// A started child process. Every call gives 0 or an errno value.
class CodecChild {
 public:
  virtual ~CodecChild() = default;
  // Without blocking: `status` gets the raw wait status when the child has
  // ended, nothing while it runs.
  virtual int try_wait(std::optional<int>& status) = 0;
  virtual int kill() = 0;
  // Blocks until the child has ended.
  virtual int wait(int& status) = 0;
};

// Starts `path` with the single argument "--check-hwcodec-config": the
// environment, working directory and standard descriptors inherited, every
// signal at its default disposition and none blocked. Nothing when the child
// cannot be started.
std::unique_ptr<CodecChild> spawn_codec_child(const std::string& path);

struct CodecProbeDeps {
  int polls = 30;
  std::chrono::nanoseconds poll_interval = std::chrono::seconds(1);
  std::chrono::nanoseconds settle = std::chrono::milliseconds(30);
  // Sleeps for the whole duration, resuming after signals.
  std::function<void(std::chrono::nanoseconds)> sleep;
  std::function<std::optional<std::string>()> executable_path;
  std::function<std::unique_ptr<CodecChild>(const std::string&)> spawn;
};

// The real parts: 30 polls a second apart, 30 ms to settle, this executable.
CodecProbeDeps default_codec_probe_deps();

void run_codec_probe_with(const CodecProbeDeps& deps);

// How many times this process passed the once-latch (0 or 1).
int codec_probe_starts();

// For tests only: forgets the stored report and the check started, so that the
// next calls go as in a fresh process. No call may be under way meanwhile.
void forget_process_state();

// The text of a raw wait status: "exit status: 3", "signal: 9 (SIGKILL)",
// "signal: 11 (SIGSEGV) (core dumped)", and "signal: 34" for a signal without
// a name.
std::string exit_status_text(int raw_status);

}  // namespace vidmora::common::hwcodec

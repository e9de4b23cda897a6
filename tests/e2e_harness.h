// Runs the built service in a scratch directory and talks to it through the
// e2e client, as the user-side application would.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace e2e {

inline constexpr const char* kSocketDir = "/tmp/PelVarin Remote-service";
inline constexpr const char* kSocket = "/tmp/PelVarin Remote-service/ipc_service";
inline constexpr const char* kPidFile = "/tmp/PelVarin Remote-service/ipc_service.pid";

// True when this test process got a private mount namespace with its own /tmp.
bool has_private_tmp();

struct RunResult {
  int status = -1;  // wait status
  std::vector<std::string> lines;
};

class Service {
 public:
  Service();   // scratch tree: T/bin/service, T/bin/PelVarin Remote (the client), T/home
  ~Service();  // kills a running service, removes the tree and the socket directory

  const std::string& root() const { return root_; }
  const std::string& home() const { return home_; }
  std::string bin(const std::string& name) const { return root_ + "/bin/" + name; }

  // Starts T/bin/service (or `exe`) with HOME and the extra environment, under
  // `umask`; waits (30 s at most) until the socket admits the client copy
  // T/bin/PelVarin Remote (so that no refusal is logged by the readiness
  // check) or the process ended.
  pid_t start(std::vector<std::string> env = {}, const std::string& exe = "", mode_t umask = 022);
  // Waits for the started process to end (up to `ms`); returns its wait status or -1.
  int wait_exit(int ms = 30000);
  void kill_service(int sig);
  pid_t pid() const { return pid_; }

  // Runs the client copy named `client_name` (in T/bin) with the steps.
  RunResult client(const std::vector<std::string>& steps,
                   const std::string& client_name = "PelVarin Remote",
                   const std::vector<std::string>& pre_args = {}) const;
  // Runs any executable with arguments and collects its stdout lines.
  static RunResult run(const std::string& exe, const std::vector<std::string>& args);

  std::string log_text() const;
  // The log lines that hold `needle`.
  std::vector<std::string> log_lines_with(const std::string& needle) const;
  // Waits (up to `ms`) until the log holds `needle` `times` times or more; true
  // when it does. The
  // service writes some records after its reply, so a test that has its reply
  // may not have the record yet.
  bool wait_for_log(const std::string& needle, size_t times = 1, int ms = 30000) const;
  // How often `needle` occurs in the log.
  size_t log_count(const std::string& needle) const;
  std::string config_path(const std::string& suffix) const;
  static std::string read_file(const std::string& path);

 private:
  std::string root_, home_;
  pid_t pid_ = -1;
  int exited_status_ = -1;
};

// The text of a client line "recv <text>"; empty for any other line.
std::string reply_body(const std::string& line);
// Replaces the first `from` in `s` with `to`; a test failure when there is none.
void replace_once(std::string& s, const std::string& from, const std::string& to);
// The text of the first string member `name` in a reply's JSON text, or "<none>".
std::string text_member(const std::string& body, const std::string& name);

// The frame payload of a default reply, request and ack.
inline constexpr const char* kRequest = R"({"t":"SyncConfig","c":null})";

// The inherited environment, except that the thread sanitizer reads no
// suppressions file: another account may not be able to read the tree (a
// checkout in a private directory), and the sanitizer stops a process whose
// file it cannot read. The suppressed report is of the service's own locks,
// never a client's.
std::vector<std::string> environment_for_other_account();

}  // namespace e2e

// The test binary's entry. Started with "--check-hwcodec-config" (as the codec
// check starts the running executable) it plays the check process instead of
// running the tests: it appends one line about itself to the file named by
// HWCODEC_TEST_MARKER, then behaves as HWCODEC_TEST_CHILD says ("exit:N",
// "signal:N" to end by signal N, "hang"; exit 0 when unset).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::string open_descriptors() {
  std::string out;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return "?";
  int own = dirfd(dir);
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    if (std::atoi(e->d_name) == own) continue;
    if (!out.empty()) out += ',';
    out += e->d_name;
  }
  closedir(dir);
  return out;
}

int run_child(int argc, char** argv) {
  if (const char* marker = std::getenv("HWCODEC_TEST_MARKER")) {
    struct sigaction sa {};
    sigaction(SIGPIPE, nullptr, &sa);
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    std::string line = "argc=" + std::to_string(argc) + " argv1=" + argv[1] +
                       " fds=" + open_descriptors() +
                       " sigpipe=" + (sa.sa_handler == SIG_DFL ? "default" : "changed") +
                       " blocked=" + (sigismember(&mask, SIGTERM) ? "yes" : "no") + "\n";
    int fd = open(marker, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!write(fd, line.data(), line.size());
      close(fd);
    }
  }
  std::string_view mode =
      std::getenv("HWCODEC_TEST_CHILD") ? std::getenv("HWCODEC_TEST_CHILD") : "";
  if (mode == "hang") {
    for (;;) pause();
  }
  if (mode.substr(0, 5) == "exit:") _exit(std::atoi(std::string(mode.substr(5)).c_str()));
  if (mode.substr(0, 7) == "signal:") {
    const int sig = std::atoi(std::string(mode.substr(7)).c_str());
    signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    _exit(100);  // the signal did not end it
  }
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--check-hwcodec-config")
    return run_child(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

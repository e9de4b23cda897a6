#include "libs/macplat/src/machine_uid.h"

#include <fcntl.h>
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
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    if (line.find("IOPlatformUUID") == std::string_view::npos) continue;
    size_t eq = line.find('=');
    std::string_view value = eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1);
    return PlatformUuid{std::string(trim_value(value)), {}};
  }
  return failure(std::string(kNoUuid));
}

PlatformUuid read_ioreg_platform_uuid() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return failure(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  char arg0[] = "ioreg", arg1[] = "-rd1", arg2[] = "-c", arg3[] = "IOPlatformExpertDevice";
  char* argv[] = {arg0, arg1, arg2, arg3, nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "ioreg", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return failure(std::string("Failed to run ioreg: ") + std::strerror(rc));
  }
  std::string output;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return parse_ioreg_platform_uuid(output);
}

PlatformUuid platform_uuid_from_machine_id(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.size() != 32) return failure("Invalid machine-id");
  std::string uuid;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isxdigit(c)) return failure("Invalid machine-id");
    if (i == 8 || i == 12 || i == 16 || i == 20) uuid.push_back('-');
    uuid.push_back(static_cast<char>(std::toupper(c)));
  }
  return PlatformUuid{std::move(uuid), {}};
}

PlatformUuid read_platform_uuid() {
#if defined(__APPLE__)
  return read_ioreg_platform_uuid();
#else
  int fd = open("/etc/machine-id", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(std::string("Failed to open /etc/machine-id: ") + std::strerror(errno));
  std::string text;
  char buf[128];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
      if (text.size() > 64) break;  // far longer than any machine-id; rejected below
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int e = errno;
      close(fd);
      return failure(std::string("Failed to read /etc/machine-id: ") + std::strerror(e));
    }
  }
  close(fd);
  return platform_uuid_from_machine_id(text);
#endif
}

}  // namespace macplat

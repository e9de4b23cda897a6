// A user-side client for the end-to-end memory tests: it sends one large frame
// of a given shape and prints what came back.
//
//   e2e_big_frame SOCKET SHAPE BYTES
//   shapes: tag-first      RemoveTrustedDevices, "t" before "c", many empty elements
//           content-first  the same with "c" before "t"
//           sync           SyncConfig replacing both records, Config2 holding
//                          many short options
//           sync-content-first  the same with "c" before "t"
//           sync-other     as sync, every option holding "v": a record of the
//                          same size that differs from it
//           sync-wide, sync-wide-other  as sync and sync-other, every option
//                          holding 64 bytes ("a" or "b" repeated)
//   prints "recv <text>" for a reply, "closed" when the service ended the
//   connection, or "timeout".
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/e2e_frames.h"

namespace {

// A JSON array of `bytes` bytes at least: "[" and as many `element`s as fit.
std::string elements(const std::string& element, size_t bytes) {
  std::string out = "[";
  out.reserve(bytes + element.size() + 2);
  while (out.size() < bytes) {
    if (out.size() > 1) out.push_back(',');
    out += element;
  }
  out.push_back(']');
  return out;
}

std::string payload(const std::string& shape, size_t bytes) {
  if (shape == "tag-first")
    return R"({"t":"RemoveTrustedDevices","c":)" + elements(R"("")", bytes) + "}";
  if (shape == "content-first")
    return R"({"c":)" + elements(R"("")", bytes) + R"(,"t":"RemoveTrustedDevices"})";
  if (shape == "sync" || shape == "sync-content-first" || shape == "sync-other" ||
      shape == "sync-wide" || shape == "sync-wide-other") {
    const std::string value = shape == "sync-other"        ? "v"
                              : shape == "sync-wide"       ? std::string(64, 'a')
                              : shape == "sync-wide-other" ? std::string(64, 'b')
                                                           : "";
    std::string options = "{";
    options.reserve(bytes + 128);
    char key[128];
    for (unsigned k = 0; options.size() < bytes; ++k) {
      std::snprintf(key, sizeof key, "%s\"k%08x\":\"%s\"", k ? "," : "", k, value.c_str());
      options += key;
    }
    options += "}";
    const std::string records =
        R"([{},{"rendezvous_server":"","nat_type":0,"serial":0,"unlock_pin":"",)"
        R"("trusted_devices":"","socks":null,"options":)" +
        options + "}]";
    if (shape != "sync-content-first") return R"({"t":"SyncConfig","c":)" + records + "}";
    return R"({"c":)" + records + R"(,"t":"SyncConfig"})";
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  std::signal(SIGPIPE, SIG_IGN);
  const std::string body = payload(argv[2], std::strtoull(argv[3], nullptr, 10));
  if (body.empty()) return 2;
  int fd = e2e::connect_to(argv[1]);
  if (fd < 0) {
    std::printf("connect-failed %s\n", std::strerror(errno));
    return 1;
  }
  // A refused frame may be refused before all of it is written.
  e2e::write_all(fd, e2e::frame(body));
  std::printf("%s\n", e2e::recv_frame(fd, 120000).c_str());
  ::close(fd);
  return 0;
}

// Feeds arbitrary bytes to the pid-file parser: whatever it accepts is a
// non-zero value whose decimal digits stand in the text as one run, and that
// reads back the same from those digits alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/ipc/channel/socket_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using libtessarel::ipc::socket_dir::parse_ipc_pid;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto pid = parse_ipc_pid(text);
  if (!pid) return 0;
  const std::string digits = std::to_string(*pid);
  if (*pid == 0 || text.find(digits) == std::string_view::npos) std::abort();
  if (parse_ipc_pid(digits) != pid || parse_ipc_pid("+" + digits + "\n") != pid) std::abort();
  return 0;
}

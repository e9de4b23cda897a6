// Any bytes as the text of one IPC frame: reading must never crash, and
// whatever is accepted must write back to a text that reads back equal.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "src/ipc/json_read.h"
#include "src/ipc/json_write.h"

using namespace libtessarel::ipc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = json_read_data(text);
  if (!first.ok()) return 0;
  Bytes written = json_write_data(*first);
  std::string_view again_text(reinterpret_cast<const char*>(written.data()), written.size());
  auto again = json_read_data(again_text);
  if (!again.ok() || !(*again == *first)) {
    std::fprintf(stderr, "accepted value does not read back from its own text\n");
    std::abort();
  }
  return 0;
}

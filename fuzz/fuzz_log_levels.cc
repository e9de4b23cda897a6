// The log-level specification comes from the environment: any text must give
// a specification or an error, never a crash, and a specification must be
// consistent with its own maximum level.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/wyt_common/src/log/log_levels.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wyt_common::log;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto spec = LogSpec::parse(text);
  if (!spec.ok()) return 0;
  const int max = static_cast<int>(spec->max_level());
  for (std::string_view target : {"", "libtessarel", "libtessarel::ipc",
                                  "libtessarel::ipc::ipc_auth", "a::b", "http_client"}) {
    if (static_cast<int>(spec->level_for(target)) > max) std::abort();
  }
  for (const auto& [module, level] : spec->modules())
    if (spec->level_for(module) != level) std::abort();
  (void)spec->matches(text);
  return 0;
}

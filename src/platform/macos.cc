#include "src/platform/macos.h"

#include <unistd.h>

#include "libs/macplat/src/user.h"
#include "libs/wyt_common/src/log.h"
#include "libs/wyt_common/src/utf8.h"

namespace libtessarel::platform::macos {
namespace {
constexpr const char* kTarget = "libtessarel::platform::macos";
}  // namespace

std::string user_name_or_unknown(std::optional<std::string> name) {
  if (!name || name->empty() || !wyt_common::is_valid_utf8(*name)) return "Unknown";
  while (!name->empty() && name->back() == '\0') name->pop_back();
  return std::move(*name);
}

std::string current_user_name() { return user_name_or_unknown(macplat::user_name_of(geteuid())); }

void start_ipc_service() {
  // The macro formats, and so looks the name up, only when Info is enabled.
  LOG_INFO(kTarget, "Username: {}", current_user_name());
  auto result = run_ipc_server("_service");
  if (!result.ok()) LOG_ERROR(kTarget, "Failed to start ipc_service: {}", result.error().message);
}

}  // namespace libtessarel::platform::macos

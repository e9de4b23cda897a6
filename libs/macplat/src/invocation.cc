#include "libs/macplat/src/invocation.h"

#include <errno.h>

namespace macplat {

std::optional<std::string> invocation_name() {
  // glibc keeps argv[0] here for every program; it is set before main runs.
  const char* name = program_invocation_name;
  if (name == nullptr || *name == '\0') return std::nullopt;
  return std::string(name);
}

}  // namespace macplat

// The name under which the running program was started (its first argument as
// given to exec), e.g. "./build/service/service".
#pragma once

#include <optional>
#include <string>

namespace macplat {

// Nothing when the system does not know it.
std::optional<std::string> invocation_name();

}  // namespace macplat

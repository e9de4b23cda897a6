// The name under which the running program was started (its first argument as
// given to exec), e.g. "./build/service/service".
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace macplat {

// Nothing when the system does not know it.
std::optional<std::string> invocation_name();

// The arguments the program was started with, after the program path, as
// given (bytes, not checked as text); empty when the system does not tell.
std::vector<std::string> process_arguments();

}  // namespace macplat

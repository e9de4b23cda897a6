// Test-only view of the system-log model. Product code never includes this header.
#pragma once

#include <string>
#include <vector>

namespace macplat::model {

// Every line written with NSLog since the last clear, formatted, in order.
std::vector<std::string> system_log_lines();
void clear_system_log();

}  // namespace macplat::model

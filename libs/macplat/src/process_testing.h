// Test-only controls of the process services. Product code never includes this.
#pragma once

#include <string>

namespace macplat::testing {

// Makes `console_device_path()` return `path` (the empty text restores
// "/dev/console").
void set_console_device_path(std::string path);

}  // namespace macplat::testing

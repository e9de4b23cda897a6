// The custom client configuration: read once at start, before logging and
// before any configuration file, so that a replaced application name names
// every later location.
#pragma once

namespace libtessarel::common {

// Reads "custom.txt" from "../Resources" beside the executable's directory and
// applies it; every failure is handled inside and the caller always goes on.
void load_custom_client_config();

}  // namespace libtessarel::common

// The machine identifier: the platform UUID text of this machine, the same on
// every call. On macOS it is the IOPlatformUUID property that
// `ioreg -rd1 -c IOPlatformExpertDevice` prints; on Linux the same form of text
// is built from /etc/machine-id (32 hex digits laid out 8-4-4-4-12, upper case).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace macplat {

// The identifier text, or the message saying why it cannot be had.
struct PlatformUuid {
  std::optional<std::string> uuid;
  std::string error;  // set exactly when uuid is empty
};

// Reads the identifier from the platform. Never caches; callers do.
PlatformUuid read_platform_uuid();

// Takes the first line of `ioreg` output that names IOPlatformUUID and returns
// the value after its "=" without the white space and double quotes around it.
// Fails with "No matching IOPlatformUUID in `ioreg -rd1 -c IOPlatformExpertDevice`
// command." when no line names it.
PlatformUuid parse_ioreg_platform_uuid(std::string_view ioreg_output);

// Runs `ioreg -rd1 -c IOPlatformExpertDevice` (found through PATH) and parses
// its output.
PlatformUuid read_ioreg_platform_uuid();

// Builds the platform UUID form from the text of a machine-id file: exactly 32
// hex digits, optionally followed by one newline.
PlatformUuid platform_uuid_from_machine_id(std::string_view machine_id_text);

}  // namespace macplat

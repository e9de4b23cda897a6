// Link-level (hardware) addresses of the network interfaces.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace macplat {

// The link-level address of every interface entry that has one, in the order
// of the platform's interface list (getifaddrs); an all-zero address (such as
// the loopback's) is included as it is. Nothing when the list cannot be read.
std::optional<std::vector<std::vector<uint8_t>>> link_level_addresses();

}  // namespace macplat

/*
 * Walks the getifaddrs list, copies the bytes of each link-level entry (AF_PACKET on Linux,
 * AF_LINK elsewhere) into its own vector, and frees the list before returning the copies.
 */
#include "libs/macplat/src/link_address.h"

#include <ifaddrs.h>
#include <sys/socket.h>

#if defined(__linux__)
#include <linux/if_packet.h>
#else
#include <net/if_dl.h>
#endif

namespace macplat {

std::optional<std::vector<std::vector<uint8_t>>> link_level_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<std::vector<uint8_t>> out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // getifaddrs may list an interface without an address, so the pointer is checked before its
    // family is read.
    if (i->ifa_addr == nullptr) continue;
#if defined(__linux__)
    if (i->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
    size_t n = ll->sll_halen;
    // Keeps the copy inside the sll_addr array when the stated length is larger.
    if (n > sizeof ll->sll_addr) n = sizeof ll->sll_addr;
    out.emplace_back(ll->sll_addr, ll->sll_addr + n);
#else
    if (i->ifa_addr->sa_family != AF_LINK) continue;
    const auto* dl = reinterpret_cast<const sockaddr_dl*>(i->ifa_addr);
    const auto* p = reinterpret_cast<const uint8_t*>(LLADDR(dl));
    out.emplace_back(p, p + dl->sdl_alen);
#endif
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace macplat

// Feeds arbitrary texts to the WebSocket URL reader and to the mapping of an
// endpoint to its URL. Neither may crash, and whatever the reader accepts must
// give a Host field and a request target without a byte that could end or
// split a request line.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "libs/wyt_common/src/net/websocket.h"
#include "libs/wyt_common/src/net/websocket_address.h"

namespace {

bool request_safe(const std::string& s) {
  for (const unsigned char c : s)
    if (c <= 0x20 || c >= 0x7F) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto url = wyt_common::websocket::parse_ws_url(text);
  if (url.ok() &&
      (!request_safe(url->authority) || !request_safe(url->target) || url->authority.empty()))
    std::abort();
  (void)wyt_common::socket_client::split_host_port(text);
  return 0;
}

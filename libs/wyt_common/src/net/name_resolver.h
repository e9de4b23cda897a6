// Name resolution of the outbound connections: the system resolver, run on the
// runtime's pool for blocking work, or a replacement installed by a test so that
// no test depends on this machine's names. Addresses come back in the
// resolver's own order.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "libs/wyt_common/src/base/asio.h"
#include "libs/wyt_common/src/base/result.h"
#include "libs/wyt_common/src/base/runtime.h"

namespace wyt_common::resolver {

using Endpoints = std::vector<asio::ip::tcp::endpoint>;
using Resolver = std::function<asio::awaitable<Result<Endpoints>>(std::string host, uint16_t port)>;

// Replaces the resolver for the rest of the process (an empty function puts
// the system resolver back).
void set_resolver(Resolver resolver);

// The addresses of `host` (a name, or an address text without brackets) with
// `port`. Fails with the resolver's error. When `deadline` passes first the
// result is "deadline has elapsed"; the lookup then finishes unobserved.
asio::awaitable<Result<Endpoints>> resolve(std::string host, uint16_t port,
                                           runtime::Deadline deadline = runtime::Deadline::never());

}  // namespace wyt_common::resolver

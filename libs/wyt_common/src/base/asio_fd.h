// Handing a descriptor made by the OS layer to Asio, the one way every socket
// and acceptor takes one over.
#pragma once

#include <boost/system/error_code.hpp>
#include <utility>

#include "libs/wyt_common/src/base/io_error.h"
#include "libs/wyt_common/src/base/result.h"
#include "libs/wyt_common/src/base/unique_fd.h"

namespace wyt_common {

// Gives `fd`, open for `protocol`, to `into` (an Asio socket or acceptor that
// holds none), which closes it from then on. When Asio refuses it, it is
// closed here and the refusal is the error (see io_error).
template <class AsioHandle, class Protocol>
Result<void> hand_to_asio(AsioHandle& into, const Protocol& protocol, UniqueFd fd) {
  boost::system::error_code ec;
  into.assign(protocol, fd.get(), ec);
  if (ec) return io_error(ec);
  (void)fd.release();
  return Ok();
}

}  // namespace wyt_common

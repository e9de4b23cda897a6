/*
 * Only the system category holds errno values, so other categories keep their own message.
 */
#include "libs/wyt_common/src/base/io_error.h"

namespace wyt_common {

Error io_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return os_error(ec.value());
  return Err(ec.message());
}

}  // namespace wyt_common

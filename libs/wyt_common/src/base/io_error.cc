#include "libs/wyt_common/src/base/io_error.h"

namespace wyt_common {

Error os_error(int code) { return Err(errno_error_code(code), os_error_text(code)); }

Error io_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return os_error(ec.value());
  return Err(ec.message());
}

}  // namespace wyt_common

#include "libs/wyt_common/src/io_error.h"

#include <fmt/format.h>

#include <cstring>

namespace wyt_common {

std::string os_error_text(int code) {
  char buf[256];
  // The GNU strerror_r returns its text, which may or may not live in `buf`.
  const char* text = strerror_r(code, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, code);
}

Error os_error(int code) { return Err(os_error_text(code)); }

Error io_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return os_error(ec.value());
  return Err(ec.message());
}

}  // namespace wyt_common

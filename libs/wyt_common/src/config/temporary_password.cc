/*
 * Makes a short random password from the options and keeps it in one process-wide locked string.
 * The options are read only while a password is generated, so a changed length or alphabet takes
 * effect at the next update, not on the password already held.
 */
#include "libs/wyt_common/src/config/temporary_password.h"

#include "libs/wyt_common/src/base/no_destructor.h"
#include "libs/wyt_common/src/config/config_options.h"
#include "libs/wyt_common/src/config/permanent_password.h"

namespace wyt_common::config {

RwLocked<std::string>& TEMPORARY_PASSWORD() {
  static NoDestructor<RwLocked<std::string>> v(generate_temporary_password());
  return *v;
}

std::string generate_temporary_password() {
  const std::string length = get_option("temporary-password-length");
  const size_t n = length == "10" ? 10 : length == "8" ? 8 : 6;
  const bool digits = get_option("allow-numeric-one-time-password") == "Y";
  return random_string(n, digits ? std::string_view("0123456789") : kPasswordAlphabet);
}

void update_temporary_password() {
  // Generated before the write lock is taken, so the option lookups do not run under it.
  std::string password = generate_temporary_password();
  TEMPORARY_PASSWORD().write([&](std::string& v) { v = std::move(password); });
}

std::string get_temporary_password() { return TEMPORARY_PASSWORD().copy(); }

bool hide_cm_allowed() {
  return get_option("approve-mode") == "password" &&
         get_option("verification-method") == "use-permanent-password" &&
         get_option("allow-hide-cm") == "Y";
}

}  // namespace wyt_common::config

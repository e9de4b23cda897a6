/*
 * Keeps two process-wide atomic restart flags and tells from the configuration whether connections
 * go direct. A request sets the flags one after the other, so a concurrent reader can briefly see
 * only the first one set.
 */
#include "src/stand_ins/rendezvous_mediator.h"

#include <array>

#include "libs/wyt_common/src/base/no_destructor.h"
#include "libs/wyt_common/src/config/config_options.h"
#include "libs/wyt_common/src/config/proxy_settings.h"
#include "libs/wyt_common/src/log/limited.h"
#include "libs/wyt_common/src/log/log.h"

namespace libtessarel::rendezvous_mediator {

std::atomic<bool>* RENDEZVOUS_RESTART_FLAGS() {
  static wyt_common::NoDestructor<std::array<std::atomic<bool>, 2>> flags;
  return flags->data();
}

void restart_rendezvous_mediator() {
  RENDEZVOUS_RESTART_FLAGS()[0].exchange(true);
  RENDEZVOUS_RESTART_FLAGS()[1].exchange(true);
  LOG_INFO_LIMITED("libtessarel::rendezvous_mediator", "server restart");
}

bool uses_direct_connection() {
  // A configured proxy settles the answer before the option is read.
  if (wyt_common::config::get_socks().has_value()) return false;
  return wyt_common::config::get_option("allow-websocket") != "Y";
}

}  // namespace libtessarel::rendezvous_mediator

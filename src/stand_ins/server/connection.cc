/*
 * Hands out process-wide connection state, each object built on first call and never destroyed, so
 * references stay valid during exit. The accessors take no lock: callers must hold a record
 * holder's mu while they use its list.
 */
#include "src/stand_ins/server/connection.h"

#include "libs/wyt_common/src/base/no_destructor.h"

namespace libtessarel::server::connection {

std::atomic<int64_t>& CLICK_TIME() {
  static wyt_common::NoDestructor<std::atomic<int64_t>> v(0);
  return *v;
}

std::atomic<int64_t>& MOUSE_MOVE_TIME() {
  static wyt_common::NoDestructor<std::atomic<int64_t>> v(0);
  return *v;
}

std::atomic<bool>& DEPLOY_FLAG() {
  static wyt_common::NoDestructor<std::atomic<bool>> v(false);
  return *v;
}

ConnectionRecords& CONNECTION_RECORDS() {
  static wyt_common::NoDestructor<ConnectionRecords> v;
  return *v;
}

ControlPermissionRecords& CONTROL_PERMISSION_RECORDS() {
  static wyt_common::NoDestructor<ControlPermissionRecords> v;
  return *v;
}

}  // namespace libtessarel::server::connection

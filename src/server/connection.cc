/*
 * Holds process-wide state for the server's connections; each object is created on first use and
 * never destroyed, so references to it stay valid even while the process is exiting.
 */
#include "src/server/connection.h"

namespace libtessarel::server::connection {

std::atomic<int64_t>& CLICK_TIME() {
  static auto& v = *new std::atomic<int64_t>(0);
  return v;
}

std::atomic<int64_t>& MOUSE_MOVE_TIME() {
  static auto& v = *new std::atomic<int64_t>(0);
  return v;
}

std::atomic<bool>& DEPLOY_FLAG() {
  static auto& v = *new std::atomic<bool>(false);
  return v;
}

ConnectionRecords& CONNECTION_RECORDS() {
  static auto& v = *new ConnectionRecords();
  return v;
}

ControlPermissionRecords& CONTROL_PERMISSION_RECORDS() {
  static auto& v = *new ControlPermissionRecords();
  return v;
}

}  // namespace libtessarel::server::connection

// Records of the desktop side's connections that the request handler answers
// questions about. The desktop side fills them; this service only reads them,
// so here they stay as created: times 0, lists empty.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace libtessarel::server::connection {

// Times of the last local click and mouse move; 0 until the desktop side sets them.
std::atomic<int64_t>& CLICK_TIME();
std::atomic<int64_t>& MOUSE_MOVE_TIME();

// Cleared by the deployment notice.
std::atomic<bool>& DEPLOY_FLAG();

struct ConnectionRecord {
  bool flag = false;  // connections without it count as video connections
};
struct ConnectionRecords {
  std::mutex mu;
  std::vector<ConnectionRecord> records;  // guarded by mu
};
ConnectionRecords& CONNECTION_RECORDS();

struct ControlPermissionRecord {
  uint8_t value = 0;  // two bits: 1 denies remote modification, 2 allows it
};
struct ControlPermissionRecords {
  std::mutex mu;
  std::vector<ControlPermissionRecord> records;  // guarded by mu
};
ControlPermissionRecords& CONTROL_PERMISSION_RECORDS();

}  // namespace libtessarel::server::connection

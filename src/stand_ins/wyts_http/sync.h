// State of the API-server synchronisation that the request handler consults.
#pragma once

#include <mutex>

namespace libtessarel::wyts_http::sync {

struct ApiSyncFlag {
  std::mutex mu;
  bool value = false;  // guarded by mu; nothing in this service sets it
};
// Created false on first use, never destroyed.
ApiSyncFlag& API_SYNC_FLAG();

// The current value of API_SYNC_FLAG.
bool api_sync_flag();

}  // namespace libtessarel::wyts_http::sync

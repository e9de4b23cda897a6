/*
 * Keeps one process-wide flag behind a mutex; readers get a copy made under the lock, not a
 * reference.
 */
#include "src/stand_ins/wyts_http/sync.h"

#include "libs/wyt_common/src/base/no_destructor.h"

namespace libtessarel::wyts_http::sync {

ApiSyncFlag& API_SYNC_FLAG() {
  static wyt_common::NoDestructor<ApiSyncFlag> flag;
  return *flag;
}

bool api_sync_flag() {
  auto& f = API_SYNC_FLAG();
  std::lock_guard lock(f.mu);
  return f.value;
}

}  // namespace libtessarel::wyts_http::sync

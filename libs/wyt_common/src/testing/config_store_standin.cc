// In-memory CONFIG and CONFIG2 for the service tests until the record files
// land: stores are counted instead of written.
#include "libs/wyt_common/src/testing/config_store_standin.h"

#include "libs/wyt_common/src/config_store_pending.h"

namespace wyt_common::config {

namespace testing {
std::atomic<int>& config_stores() {
  static std::atomic<int>& v = *new std::atomic<int>(0);
  return v;
}
std::atomic<int>& config2_stores() {
  static std::atomic<int>& v = *new std::atomic<int>(0);
  return v;
}
}  // namespace testing

RwLocked<Config>& CONFIG() {
  static RwLocked<Config>& v = *new RwLocked<Config>();
  return v;
}
void store_config(const Config&) { ++testing::config_stores(); }
RwLocked<Config2>& CONFIG2() {
  static RwLocked<Config2>& v = *new RwLocked<Config2>();
  return v;
}
void store_config2(const Config2&) { ++testing::config2_stores(); }

}  // namespace wyt_common::config

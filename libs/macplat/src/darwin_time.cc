#include "libs/macplat/src/darwin_time.h"

#include "libs/macplat/testing/cf_model.h"
#include "libs/macplat/testing/input_model.h"

namespace macplat::model {

// The machine has been up an hour when the model starts.
uint64_t uptime_ns() { return 3'600'000'000'000ull + now_ms() * 1'000'000ull; }

}  // namespace macplat::model

uint64_t clock_gettime_nsec_np(clockid_t clock_id) {
  if (clock_id == CLOCK_UPTIME_RAW) return macplat::model::uptime_ns();
  timespec ts{};
  if (clock_gettime(clock_id, &ts) != 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

#include "src/ipc/handler_seams.h"

#include "libs/vidmora/src/common/hwcodec_relay.h"

namespace libtessarel::ipc {
namespace {

// Stand-ins until the network probes are linked in.
void nat_test_not_linked(bool) {}
void latency_test_not_linked() {}

}  // namespace

ProbeEntryPoints default_probe_entry_points() {
  return {nat_test_not_linked, latency_test_not_linked,
          vidmora::common::hwcodec::launch_codec_probe};
}

ProbeEntryPoints& probe_entry_points() {
  static ProbeEntryPoints& points = *new ProbeEntryPoints(default_probe_entry_points());
  return points;
}

}  // namespace libtessarel::ipc

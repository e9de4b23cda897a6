/*
 * Supplies the default probe and relaunch functions and hands out the tables in use by reference.
 * Each table is a static filled on first use, so a replaced member stays in force for later
 * callers until it is put back.
 */
#include "src/ipc/service/handler_seams.h"

#include "libs/vidmora/src/common/hwcodec_relay.h"
#include "libs/wyt_common/src/base/no_destructor.h"
#include "src/common/nat_type.h"
#include "src/common/rendezvous_latency.h"
#include "src/ipc/service/desktop_branches.h"

namespace libtessarel::ipc {

ProbeEntryPoints default_probe_entry_points() {
  return {common::test_nat_type, common::rendezvous_test_thread,
          vidmora::common::hwcodec::launch_codec_probe};
}

ProbeEntryPoints& probe_entry_points() {
  static wyt_common::NoDestructor<ProbeEntryPoints> points(default_probe_entry_points());
  return *points;
}

CloseEntryPoints& close_entry_points() {
  static wyt_common::NoDestructor<CloseEntryPoints> points(CloseEntryPoints{relaunch_application});
  return *points;
}

}  // namespace libtessarel::ipc

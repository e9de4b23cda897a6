// The probe entry points that the request handler starts, and the relaunch
// that the close request starts, gathered in one place so that tests can watch
// them. The defaults are the probes' and the relaunch's own functions.
#pragma once

namespace libtessarel::ipc {

struct ProbeEntryPoints {
  // Re-tests the NAT type when the direct-connection mode now differs from
  // `was_direct`; returns at once.
  void (*test_nat_type)(bool was_direct);
  // Body of the rendezvous-server latency test's thread.
  void (*rendezvous_test_thread)();
  // Starts the hardware-codec check (at most once per process).
  void (*launch_codec_probe)();
};

// The entry points in use; tests replace members and restore them.
ProbeEntryPoints& probe_entry_points();

// The entry points the service uses.
ProbeEntryPoints default_probe_entry_points();

struct CloseEntryPoints {
  // Starts the application anew without waiting for it; false when it could
  // not be started.
  bool (*relaunch_application)();
};

// The entry point in use (relaunch_application of desktop_branches.h unless a
// test replaced it; tests restore it).
CloseEntryPoints& close_entry_points();

}  // namespace libtessarel::ipc

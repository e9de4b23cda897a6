// The platform side of privacy mode: every online display blacked out through
// all-zero gamma tables (each display's own tables kept under its UUID and
// written back at the end), local keyboard and mouse input swallowed by an
// event tap at the HID level except events the system injects itself (source
// user data 100), and display changes watched while privacy mode is on. Its
// messages go to the system log.
//
// The layer needs a main thread that serves the main run loop and the main
// dispatch queue: the tap lives there, and the display monitor and the deferred
// shutdown run there as queued work.
#pragma once

namespace libtessarel::platform::privacy_mode_mac {

// Turns privacy mode on or off; true when the requested state holds afterwards.
// Turning on while on, or off while off, succeeds at once. Turning on fails,
// with everything undone, when the tap cannot be created, the displays cannot
// be listed, a display has no UUID, or a display cannot be blacked out (its
// gamma cannot be read, it has no capacity, or the write fails). With no
// display at all it succeeds with only the tap installed.
// Turning off fails when a saved table cannot be written back; privacy mode is
// off all the same and the ColorSync settings are restored.
//
// May be called from any thread. Off the main thread the call is carried out on
// the main dispatch queue and waits for it, taking no lock of this layer while
// it waits.
bool MacSetPrivacyMode(bool on);

}  // namespace libtessarel::platform::privacy_mode_mac

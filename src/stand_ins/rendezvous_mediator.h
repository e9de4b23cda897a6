// Restart requests for the rendezvous connection. In this service nothing acts
// on them beyond the flags and the log record.
#pragma once

#include <atomic>

namespace libtessarel::rendezvous_mediator {

// Two flags, set together by every restart request; only ever go to true.
std::atomic<bool>* RENDEZVOUS_RESTART_FLAGS();

// Sets both restart flags and logs "server restart".
void restart_rendezvous_mediator();

// True when no proxy is configured and "allow-websocket" is not exactly "Y".
bool uses_direct_connection();

}  // namespace libtessarel::rendezvous_mediator

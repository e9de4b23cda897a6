/*
 * Turns a configuration change into its side effects by comparing option values from before and
 * after it. Both sides are read through the same getters, so what counts is the value in force,
 * not what was written. The snapshot must be captured before the change and released after it,
 * because its destructor makes the comparison.
 */
#include "src/ipc/service/options_snapshot.h"

#include <new>

#include "libs/wyt_common/src/config/config_options.h"
#include "libs/wyt_common/src/config/rendezvous_choice.h"
#include "libs/wyt_common/src/net/tls_choice.h"
#include "src/stand_ins/rendezvous_mediator.h"
#include "src/stand_ins/server/audio_service.h"

namespace libtessarel::ipc {

using wyt_common::config::get_option;

OptionsSnapshot OptionsSnapshot::capture() {
  OptionValues v;
  v.stop_service = get_option("stop-service");
  v.rendezvous_servers = wyt_common::config::get_rendezvous_servers();
  v.audio_input = get_option("audio-input");
  v.voice_call_input = get_option("voice-call-input");
  v.allow_websocket = get_option("allow-websocket");
  v.disable_udp = get_option("disable-udp");
  v.allow_insecure_tls_fallback = get_option("allow-insecure-tls-fallback");
  v.api_server = get_option("api-server");
  return OptionsSnapshot(std::move(v));
}

OptionsSnapshot::OptionsSnapshot(OptionsSnapshot&& other) noexcept
    : values_(std::move(other.values_)), armed_(other.armed_) {
  // Without this the moved-from object would react too, comparing values that have been moved
  // away.
  other.armed_ = false;
}

OptionsSnapshot::~OptionsSnapshot() {
  if (!armed_) return;
  // Runs also while an allocation failure unwinds the exchange; one that
  // recurs here must not leave a destructor, which would end the process.
  try {
    apply_option_changes(values_);
  } catch (const std::bad_alloc&) {
  }
}

void apply_option_changes(const OptionValues& before) {
  // First difference wins; later values are not read.
  bool restart = false;
  if (get_option("allow-insecure-tls-fallback") != before.allow_insecure_tls_fallback) {
    // This option heads the chain because an earlier difference would skip the reset and keep TLS
    // choices made under the old setting.
    wyt_common::tls::reset_tls_fallback_cache();
    restart = true;
  } else if (get_option("stop-service") != before.stop_service) {
    restart = true;
  } else if (wyt_common::config::get_rendezvous_servers() != before.rendezvous_servers) {
    restart = true;
  } else if (get_option("allow-websocket") != before.allow_websocket) {
    restart = true;
  } else if (get_option("disable-udp") != before.disable_udp) {
    restart = true;
  } else if (get_option("api-server") != before.api_server) {
    restart = true;
  }
  if (restart) rendezvous_mediator::restart_rendezvous_mediator();

  // The audio checks stand outside the chain, so they react whether or not a restart was
  // requested.
  if (get_option("audio-input") != before.audio_input) {
    server::audio_service::request_audio_restart();
  }
  if (get_option("voice-call-input") != before.voice_call_input) {
    server::audio_service::set_voice_call_input_device(get_option("voice-call-input"), true);
  }
}

}  // namespace libtessarel::ipc

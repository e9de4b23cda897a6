/*
 * Keeps the voice-call input device behind a mutex, next to an atomic flag that asks for an audio
 * restart. A changed device is stored before the flag is raised, so code reacting to that flag
 * reads the new device.
 */
#include "src/stand_ins/server/audio_service.h"

#include <mutex>

#include "libs/wyt_common/src/base/no_destructor.h"
#include "libs/wyt_common/src/log/log.h"

namespace libtessarel::server::audio_service {
namespace {
struct VoiceCallDevice {
  std::mutex mu;
  std::optional<std::string> device;
};
VoiceCallDevice& VOICE_CALL_INPUT_DEVICE() {
  static wyt_common::NoDestructor<VoiceCallDevice> d;
  return *d;
}
}  // namespace

std::atomic<bool>& AUDIO_RESTART_FLAG() {
  static wyt_common::NoDestructor<std::atomic<bool>> flag(false);
  return *flag;
}

std::optional<std::string> voice_call_input_device() {
  auto& d = VOICE_CALL_INPUT_DEVICE();
  std::lock_guard lock(d.mu);
  return d.device;
}

void request_audio_restart() {
  LOG_INFO("libtessarel::server::audio_service", "restart the audio service, freezing now...");
  AUDIO_RESTART_FLAG().exchange(true);
}

void set_voice_call_input_device(std::optional<std::string> device, bool force) {
  auto& d = VOICE_CALL_INPUT_DEVICE();
  {
    std::lock_guard lock(d.mu);
    if (!force && d.device.has_value()) return;
    // Equal values, two absent ones included, cause no restart.
    if (d.device == device) return;
    d.device = std::move(device);
  }
  // Runs after the lock's scope has ended, so logging never holds up readers of the device.
  request_audio_restart();
}

}  // namespace libtessarel::server::audio_service

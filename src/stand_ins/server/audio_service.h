// The audio-service restart request and the stored voice-call input device.
#pragma once

#include <atomic>
#include <optional>
#include <string>

namespace libtessarel::server::audio_service {

// Set when the audio input or the voice-call input device changes; only ever
// goes to true.
std::atomic<bool>& AUDIO_RESTART_FLAG();

// The stored voice-call input device (absent at start).
std::optional<std::string> voice_call_input_device();

// Stores `device` when it differs from the stored one and then requests an
// audio restart. Without `force`, a device already stored is kept.
void set_voice_call_input_device(std::optional<std::string> device, bool force);

// Logs the restart record and sets AUDIO_RESTART_FLAG.
void request_audio_restart();

}  // namespace libtessarel::server::audio_service

// libsodium must be initialised once before its random generator is used.
#pragma once

namespace wyt_common {
// Initialises libsodium on first call; aborts the process when it cannot.
void ensure_sodium();
}  // namespace wyt_common

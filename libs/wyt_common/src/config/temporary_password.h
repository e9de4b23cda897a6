// The temporary password: a short random password that lives only in memory,
// made on first use and replaced on request, and the question whether the
// connection-management window may be hidden.
#pragma once

#include <string>

#include "libs/wyt_common/src/base/rw_locked.h"

namespace wyt_common::config {

// Never stored in a file; created on first use.
RwLocked<std::string>& TEMPORARY_PASSWORD();

// A new password: 10 or 8 characters when "temporary-password-length" is
// exactly "10" or "8", else 6; digits when "allow-numeric-one-time-password" is
// exactly "Y", else the 32-character password alphabet.
std::string generate_temporary_password();

// Replaces TEMPORARY_PASSWORD by a newly generated password.
void update_temporary_password();

// A copy of TEMPORARY_PASSWORD.
std::string get_temporary_password();

// "approve-mode" is "password", "verification-method" is
// "use-permanent-password" and "allow-hide-cm" is "Y".
bool hide_cm_allowed();

}  // namespace wyt_common::config

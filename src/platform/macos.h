// The process's set-up on macOS before the service starts, and the name of the
// user it runs as.
#pragma once

#include <optional>
#include <string>

namespace libtessarel::platform::macos {

// Reopens each of the descriptors 0, 1 and 2 that is closed on "/dev/null", so
// that no file or socket opened later takes its number; aborts the process
// when "/dev/null" cannot be opened.
void reopen_closed_std_descriptors();

// SIGPIPE ignored for the whole process: a write to a closed socket fails with
// an error instead of ending the process. Aborts when that cannot be done.
void ignore_sigpipe();

// Raises the soft limit of open descriptors to the hard one, as daemons do:
// every client connection holds one. Left as it is when that is refused.
void raise_descriptor_limit();

// The name of the effective user, "Unknown" when it cannot be found, is empty
// or is not UTF-8; trailing NUL characters removed.
std::string current_user_name();

// current_user_name for a looked-up name (nothing: the lookup failed).
std::string user_name_or_unknown(std::optional<std::string> name);

}  // namespace libtessarel::platform::macos

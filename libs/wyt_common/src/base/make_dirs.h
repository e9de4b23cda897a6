// Directory creation whose result does not depend on the process's umask: a
// root service may inherit any umask, and its configuration and log directories
// must come out the same whatever it is.
#pragma once

#include <sys/types.h>

#include <string>

namespace wyt_common {

// Creates `dir` and every missing parent; each directory made here gets exactly
// the permission bits `mode`, and directories that already exist are left as
// they are. Returns 0, or the errno value of the step that failed (ENOTDIR when
// something other than a directory stands in the way).
int make_directories(const std::string& dir, mode_t mode);

}  // namespace wyt_common

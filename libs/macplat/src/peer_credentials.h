// The identity of the process at the other end of a connected Unix-domain
// socket, as the platform's getpeereid gives it.
#pragma once

#include <sys/types.h>

namespace macplat {

// The peer's effective uid and gid, as they were when it connected. Returns 0,
// or -1 with errno set.
int getpeereid(int fd, uid_t* euid, gid_t* egid);

}  // namespace macplat

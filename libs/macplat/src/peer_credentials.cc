/*
 * Asks the kernel for SO_PEERCRED and stores uid and gid only after the call succeeded with a
 * full-sized answer.
 */
#include "libs/macplat/src/peer_credentials.h"

#include <sys/socket.h>

#include <cerrno>

namespace macplat {

int getpeereid(int fd, uid_t* euid, gid_t* egid) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
  if (len != sizeof cred) {
    errno = EINVAL;
    return -1;
  }
  *euid = cred.uid;
  *egid = cred.gid;
  return 0;
}

}  // namespace macplat

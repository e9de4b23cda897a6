// Process services: the pid of a local socket's peer (its uid: peer_credentials.h),
// which executable a process runs, the table of running processes, and the
// owner of the console.
// Each call keeps the platform's name, arguments and result convention; on Linux
// they are built on SO_PEERCRED and /proc.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace macplat {

// Socket-option level and name that read the pid of a local socket's peer (a
// 4-byte pid_t), as the peer was when it connected.
inline constexpr int SOL_LOCAL = 0;
inline constexpr int LOCAL_PEERPID = 2;

// Size of the buffer that always holds a whole `proc_pidpath` result.
inline constexpr uint32_t PROC_PIDPATHINFO_MAXSIZE = 4096;

// getsockopt(2), which on a local socket also answers (SOL_LOCAL, LOCAL_PEERPID).
// A peer whose pid cannot be seen from here (another pid namespace) reads as 0.
// Returns 0, or -1 with errno set.
int getsockopt(int fd, int level, int option, void* value, socklen_t* len);

// Writes the absolute path of the executable that process `pid` runs into
// `buffer` (not NUL-terminated when it fills the buffer) and returns its length;
// 0 or less when the process is gone or cannot be examined. On Linux the path is
// the kernel's record of the executable, which may name a file that has since
// been removed or replaced: callers that trust the path bind it to the file with
// `proc_pidexe_identity`.
int proc_pidpath(int pid, void* buffer, uint32_t buffersize);

// Device and inode of a file.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the executable file that process `pid` runs, however it is
// reached by path; nothing when the process is gone or cannot be examined.
std::optional<FileIdentity> proc_pidexe_identity(int pid);

// Fills `buffer` (room for `buffersize` bytes) with the pids of the running
// processes and returns how many it wrote. With a null buffer, returns how many
// there are now, so a caller can size its buffer (allow for growth). -1 on failure.
int proc_listallpids(void* buffer, int buffersize);

// Writes the name of process `pid` into `buffer`, NUL-terminated (a longer name
// is cut to fit), and returns its length; 0 when the process is gone or cannot be examined. The
// name is the file name of the process's executable, so two processes started
// from the same executable have the same name whatever their threads are called.
int proc_name(int pid, void* buffer, uint32_t buffersize);

// The path whose owner is the user at the console: "/dev/console" (tests may
// point it elsewhere, see process_testing.h).
std::string console_device_path();

}  // namespace macplat

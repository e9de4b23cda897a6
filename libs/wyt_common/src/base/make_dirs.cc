#include "libs/wyt_common/src/base/make_dirs.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libs/wyt_common/src/base/unique_fd.h"

namespace wyt_common {
namespace {

int existing_directory(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

// mkdir applies the umask; the bits are set again through a descriptor of the
// new directory, never through a link that might have taken its place.
int set_mode(const std::string& dir, mode_t mode) {
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  if ((st.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0) return errno;
  return 0;
}

}  // namespace

int make_directories(const std::string& dir, mode_t mode) {
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty() || path == "/") return 0;
  if (::mkdir(path.c_str(), mode) == 0) return set_mode(path, mode);
  if (errno == EEXIST) return existing_directory(path);
  if (errno != ENOENT) return errno;
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (int code = make_directories(path.substr(0, slash), mode); code != 0) return code;
  }
  if (::mkdir(path.c_str(), mode) == 0) return set_mode(path, mode);
  // Made by someone else meanwhile.
  if (errno == EEXIST) return existing_directory(path);
  return errno;
}

}  // namespace wyt_common

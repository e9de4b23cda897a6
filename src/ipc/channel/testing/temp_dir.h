// A fresh directory for one test, removed with everything in it at the end.
// Creating one also points HOME at a fresh directory inside it, so nothing a
// test does reaches the real home.
#pragma once

#include <sys/stat.h>

#include <string>

namespace libtessarel::ipc::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `path()` joined with `name`.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Creates (or replaces) the regular file `path` holding `content`, mode `mode`.
void write_file(const std::string& path, const std::string& content, unsigned mode = 0644);

// Copies the file `from` to `to`, mode 0755.
void copy_file(const std::string& from, const std::string& to);

// The entry's own status (links not followed); a failed call fails the test.
struct stat lstat_of(const std::string& path);
// True when the entry exists (links not followed).
bool exists(const std::string& path);
// The whole content of `path`, or "<missing>" when it cannot be opened.
std::string read_all(const std::string& path);

}  // namespace libtessarel::ipc::testing

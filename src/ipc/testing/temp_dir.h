// A fresh directory for one test, removed with everything in it at the end.
// Creating one also points HOME at a fresh directory inside it, so nothing a
// test does reaches the real home.
#pragma once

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

}  // namespace libtessarel::ipc::testing

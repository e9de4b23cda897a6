/*
 * Gives tests a temporary directory that lives as long as its object, plus small file helpers that
 * set up and inspect entries in it. Constructing one also points HOME, which is process-wide, at a
 * folder inside it. The inspection helpers use lstat and so see links themselves, while read_all
 * follows them.
 */
#include "src/ipc/channel/testing/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace libtessarel::ipc::testing {

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ipc-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  // Sockets are reached through this path: keep it short and readable by the
  // other accounts that some tests switch to.
  chmod(tmpl.c_str(), 0755);
  path_ = tmpl;
  std::string home = path_ + "/home";
  mkdir(home.c_str(), 0700);
  setenv("HOME", home.c_str(), 1);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, const std::string& content, unsigned mode) {
  // Removing the old name first means a link there is replaced, never written through.
  unlink(path.c_str());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  if (!content.empty() &&
      write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    close(fd);
    throw std::runtime_error("cannot write " + path);
  }
  // open() applies the umask to the mode; under 077, 0644 would become 0600. This sets the exact
  // bits.
  fchmod(fd, mode);
  close(fd);
}

void copy_file(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  chmod(to.c_str(), 0755);
}

struct stat lstat_of(const std::string& p) {
  struct stat st {};
  // A failure here does not stop the test; the caller then gets a zeroed struct.
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st;
}

bool exists(const std::string& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0;
}

std::string read_all(const std::string& p) {
  int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<missing>";
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

}  // namespace libtessarel::ipc::testing

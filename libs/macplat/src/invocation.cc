#include "libs/macplat/src/invocation.h"

#include <errno.h>

#include <fstream>
#include <iterator>

namespace macplat {

std::optional<std::string> invocation_name() {
  // glibc keeps argv[0] here for every program; it is set before main runs.
  const char* name = program_invocation_name;
  if (name == nullptr || *name == '\0') return std::nullopt;
  return std::string(name);
}

std::vector<std::string> process_arguments() {
  // The kernel's copy of the argument strings, each ending in a NUL.
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all, start, end - start);
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

}  // namespace macplat

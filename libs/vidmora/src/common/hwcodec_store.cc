// Until the configuration store offers its generic option lookup and file
// store, these do the same for the one option and the one file the relay uses.
#include "libs/vidmora/src/common/hwcodec_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "libs/wyt_common/src/config.h"
#include "libs/wyt_common/src/log.h"
#include "libs/wyt_common/src/result.h"

namespace vidmora::common::hwcodec {
namespace {

using wyt_common::Err;
using wyt_common::Result;

constexpr std::string_view kSuffix = "_hwcodec";

std::string os_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

Result<void> create_dir_all(const std::string& dir) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return Err(os_error_text(errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Err(os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return Err(os_error_text(ENOTDIR));
  return {};
}

// A small number per thread, unique within the process.
uint64_t thread_number() {
  static std::atomic<uint64_t> next{0};
  thread_local uint64_t mine = ++next;
  return mine;
}

std::string temporary_path(const std::string& target) {
  static std::atomic<uint64_t> counter{0};
  size_t slash = target.rfind('/');
  size_t dot = target.rfind('.');
  std::string base = (dot != std::string::npos && dot > slash + 1) ? target.substr(0, dot) : target;
  auto since = std::chrono::system_clock::now().time_since_epoch();
  long long nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  uint64_t stamp = nanos > 0 ? static_cast<uint64_t>(nanos) : ++counter;
  return base + "." + std::to_string(::getpid()) + "_ThreadId(" + std::to_string(thread_number()) +
         ")_" + std::to_string(stamp);
}

Result<void> atomic_write(const std::string& target, std::string_view text) {
  std::string tmp;
  int fd = -1;
  for (;;) {
    tmp = temporary_path(target);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) break;
    if (errno != EEXIST) return Err(os_error_text(errno));
  }
  auto fail = [&](int code) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Err(os_error_text(code));
  };
  while (::fchmod(fd, 0600) != 0) {
    if (errno != EINTR) return fail(errno);
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    int code = errno;
    ::unlink(tmp.c_str());
    return Err(os_error_text(code));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int code = errno;
    ::unlink(tmp.c_str());
    return Err(os_error_text(code));
  }
  return {};
}

Result<void> store(const HwCodecConfigFile& file) {
  std::string path = wyt_common::config::config_file_path(kSuffix);
  size_t slash = path.rfind('/');
  if (path.empty() || slash == std::string::npos ||
      path.find_first_not_of('/') == std::string::npos) {
    return Err("\"" + path + "\" is a root or prefix");
  }
  std::string dir = slash == 0 ? std::string("/") : path.substr(0, slash);
  if (auto made = create_dir_all(dir); !made) return made;
  return atomic_write(path, hwcodec_file_toml(file));
}

std::optional<std::string> lookup(const wyt_common::RwLocked<wyt_common::config::OptionMap>& map,
                                  std::string_view key) {
  return map.read([&](const wyt_common::config::OptionMap& m) -> std::optional<std::string> {
    auto it = m.find(std::string(key));
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
}

}  // namespace

std::string hwcodec_option(std::string_view key) {
  if (auto v = lookup(wyt_common::config::OVERRIDE_SETTINGS(), key)) return *v;
  if (auto v = lookup(wyt_common::config::DEFAULT_SETTINGS(), key)) return *v;
  return std::string();
}

void store_hwcodec_config_file(const HwCodecConfigFile& file) {
  if (auto stored = store(file); !stored) {
    LOG_ERROR("wyt_common::config", "Failed to store {} config: {}", kSuffix,
              stored.error().message);
  }
}

}  // namespace vidmora::common::hwcodec

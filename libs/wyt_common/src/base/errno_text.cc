#include "libs/wyt_common/src/base/errno_text.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace wyt_common {
namespace {

struct ErrnoClass {
  const char* kind;
  ErrorCode code;
};

ErrnoClass classify(int code) {
  switch (code) {
    case EPERM:
    case EACCES:
      return {"PermissionDenied", ErrorCode::kPermissionDenied};
    case ENOENT:
      return {"NotFound", ErrorCode::kNotFound};
    case EINTR:
      return {"Interrupted", ErrorCode::kUnavailable};
    case EEXIST:
      return {"AlreadyExists", ErrorCode::kAlreadyExists};
    case EINVAL:
      return {"InvalidInput", ErrorCode::kInvalidArgument};
    case EAGAIN:
      return {"WouldBlock", ErrorCode::kUnavailable};
    case EPIPE:
      return {"BrokenPipe", ErrorCode::kUnavailable};
    case ENOMEM:
      return {"OutOfMemory", ErrorCode::kResourceExhausted};
    case ENOTDIR:
      return {"NotADirectory", ErrorCode::kFailedPrecondition};
    case EISDIR:
      return {"IsADirectory", ErrorCode::kFailedPrecondition};
    case ENOTEMPTY:
      return {"DirectoryNotEmpty", ErrorCode::kFailedPrecondition};
    case ELOOP:
      return {"FilesystemLoop", ErrorCode::kFailedPrecondition};
    case EADDRINUSE:
      return {"AddrInUse", ErrorCode::kAlreadyExists};
    case EADDRNOTAVAIL:
      return {"AddrNotAvailable", ErrorCode::kUnavailable};
    case ECONNREFUSED:
      return {"ConnectionRefused", ErrorCode::kUnavailable};
    case ECONNRESET:
      return {"ConnectionReset", ErrorCode::kUnavailable};
    case ECONNABORTED:
      return {"ConnectionAborted", ErrorCode::kUnavailable};
    case ENOTCONN:
      return {"NotConnected", ErrorCode::kUnavailable};
    // The system's time-out, not one of ours: callers that treat their own
    // deadline as final must not take this one for it.
    case ETIMEDOUT:
      return {"TimedOut", ErrorCode::kUnavailable};
    // Classified by code only; their kind stays as the records always showed it.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOSPC:
      return {"Uncategorized", ErrorCode::kResourceExhausted};
    case ECANCELED:
      return {"Uncategorized", ErrorCode::kCancelled};
    default:
      return {"Uncategorized", ErrorCode::kUnknown};
  }
}

}  // namespace

std::string errno_message(int code) {
  // strerror may share one buffer between threads and translates its text;
  // the description table is constant and untranslated.
  if (const char* m = ::strerrordesc_np(code)) return m;
  return fmt::format("Unknown error {}", code);
}

const char* errno_kind(int code) { return classify(code).kind; }

ErrorCode errno_error_code(int code) { return classify(code).code; }

std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", errno_message(code), code);
}

std::string os_error_debug(int code) {
  return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", code, errno_kind(code),
                     errno_message(code));
}

Error os_error(int code) {
  return Error{errno_error_code(code), os_error_text(code), os_error_debug(code)};
}

}  // namespace wyt_common

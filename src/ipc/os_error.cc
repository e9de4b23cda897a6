/*
 * Renders an errno value as one line of text by joining the number, a kind name from a fixed table
 * and the system's description; code 2 gives `Os { code: 2, kind: NotFound, message: "No such file
 * or directory" }`.
 */
#include "src/ipc/os_error.h"

#include <errno.h>
#include <fmt/format.h>
#include <string.h>

namespace libtessarel::ipc {
namespace {

std::string message_of(int code) {
  // The untranslated text: log records must not change with the locale.
  const char* m = strerrordesc_np(code);
  // The lookup returns null for a number it does not know, and a std::string must not be built
  // from null.
  return m ? std::string(m) : fmt::format("Unknown error {}", code);
}

const char* kind_of(int code) {
  switch (code) {
    case EPERM:
    case EACCES:
      return "PermissionDenied";
    case ENOENT:
      return "NotFound";
    case EINTR:
      return "Interrupted";
    case EEXIST:
      return "AlreadyExists";
    case EINVAL:
      return "InvalidInput";
    case EAGAIN:
      return "WouldBlock";
    case EPIPE:
      return "BrokenPipe";
    case ENOMEM:
      return "OutOfMemory";
    case ENOTDIR:
      return "NotADirectory";
    case EISDIR:
      return "IsADirectory";
    case ENOTEMPTY:
      return "DirectoryNotEmpty";
    case ELOOP:
      return "FilesystemLoop";
    case EADDRINUSE:
      return "AddrInUse";
    case EADDRNOTAVAIL:
      return "AddrNotAvailable";
    case ECONNREFUSED:
      return "ConnectionRefused";
    case ECONNRESET:
      return "ConnectionReset";
    case ECONNABORTED:
      return "ConnectionAborted";
    case ENOTCONN:
      return "NotConnected";
    case ETIMEDOUT:
      return "TimedOut";
    // Known codes without a row of their own, such as EMFILE, end here too, so this kind does not
    // mean the message is unknown.
    default:
      return "Uncategorized";
  }
}

}  // namespace

std::string os_error_detail(int code) {
  return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", code, kind_of(code),
                     message_of(code));
}

}  // namespace libtessarel::ipc

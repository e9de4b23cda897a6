/*
 * Checks the message, kind and code of a table of errno values, then that the display form, the
 * debug form and the whole error are put together from them. For each value io_error must give the
 * same error as os_error, so a failure reported by Asio reads like that of a direct system call. A
 * second test covers error codes of another category, which are not treated as errno values. The
 * expected messages are the untranslated glibc texts.
 */
#include "libs/wyt_common/src/base/errno_text.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "libs/wyt_common/src/base/io_error.h"

namespace wyt_common {
namespace {

TEST(ErrnoText, FormsKindsAndCodes) {
  struct Case {
    int err;
    const char* message;
    const char* kind;
    ErrorCode code;
  };
  // Kind and code are classified separately: EMFILE and ENFILE have a specific code but the kind
  // Uncategorized, and ESRCH and ECHILD have neither. 9999 and -1 have no system message, so
  // theirs is made from the number, the sign included.
  const Case cases[] = {
      {ENOENT, "No such file or directory", "NotFound", ErrorCode::kNotFound},
      {EACCES, "Permission denied", "PermissionDenied", ErrorCode::kPermissionDenied},
      {EPERM, "Operation not permitted", "PermissionDenied", ErrorCode::kPermissionDenied},
      {EPIPE, "Broken pipe", "BrokenPipe", ErrorCode::kUnavailable},
      {ECONNREFUSED, "Connection refused", "ConnectionRefused", ErrorCode::kUnavailable},
      {EADDRINUSE, "Address already in use", "AddrInUse", ErrorCode::kAlreadyExists},
      {ENOTEMPTY, "Directory not empty", "DirectoryNotEmpty", ErrorCode::kFailedPrecondition},
      {ELOOP, "Too many levels of symbolic links", "FilesystemLoop",
       ErrorCode::kFailedPrecondition},
      // The system's time-out is no deadline of ours.
      {ETIMEDOUT, "Connection timed out", "TimedOut", ErrorCode::kUnavailable},
      {EMFILE, "Too many open files", "Uncategorized", ErrorCode::kResourceExhausted},
      {ENFILE, "Too many open files in system", "Uncategorized", ErrorCode::kResourceExhausted},
      {ENOMEM, "Cannot allocate memory", "OutOfMemory", ErrorCode::kResourceExhausted},
      {EAGAIN, "Resource temporarily unavailable", "WouldBlock", ErrorCode::kUnavailable},
      {EINTR, "Interrupted system call", "Interrupted", ErrorCode::kUnavailable},
      {ECONNABORTED, "Software caused connection abort", "ConnectionAborted",
       ErrorCode::kUnavailable},
      {EEXIST, "File exists", "AlreadyExists", ErrorCode::kAlreadyExists},
      {EINVAL, "Invalid argument", "InvalidInput", ErrorCode::kInvalidArgument},
      {ENOTDIR, "Not a directory", "NotADirectory", ErrorCode::kFailedPrecondition},
      {ESRCH, "No such process", "Uncategorized", ErrorCode::kUnknown},
      {ECHILD, "No child processes", "Uncategorized", ErrorCode::kUnknown},
      {9999, "Unknown error 9999", "Uncategorized", ErrorCode::kUnknown},
      {-1, "Unknown error -1", "Uncategorized", ErrorCode::kUnknown},
  };
  for (const auto& c : cases) {
    // Serves both as the label of a failing row and as the number expected inside the composed
    // texts.
    const std::string n = std::to_string(c.err);
    EXPECT_EQ(errno_message(c.err), c.message) << n;
    // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(errno_kind(c.err), c.kind) << n;
    EXPECT_EQ(errno_error_code(c.err), c.code) << n;
    EXPECT_EQ(os_error_text(c.err), std::string(c.message) + " (os error " + n + ")");
    EXPECT_EQ(os_error_debug(c.err),
              "Os { code: " + n + ", kind: " + c.kind + ", message: \"" + c.message + "\" }");
    const Error e = os_error(c.err);
    EXPECT_EQ(e.message, os_error_text(c.err));
    EXPECT_EQ(e.code, c.code) << n;
    EXPECT_EQ(e.debug, os_error_debug(c.err)) << n;
    // The system category marks the value as an errno, which is what lets io_error build the same
    // error as os_error.
    EXPECT_EQ(io_error(boost::system::error_code(c.err, boost::system::system_category())), e);
  }
}

TEST(ErrnoText, ErrorsOfOtherCategoriesKeepTheirOwnMessage) {
  // An errc value makes a code in the generic category, although its number is that of EPIPE.
  const auto ec = boost::system::errc::make_error_code(boost::system::errc::broken_pipe);
  // Guards the premise: in the system category the next check would be about the errno path
  // instead.
  ASSERT_NE(ec.category(), boost::system::system_category());
  // The expected error is built from the message alone, so no "(os error 32)" is added.
  EXPECT_EQ(io_error(ec), Err(ec.message()));
}

}  // namespace
}  // namespace wyt_common

/*
 * Turns an errno value into the program's Error: SystemErrorText gives the message,
 * SystemErrorKind the kind, and SystemError joins them after the caller's label.
 */
#include "core/base/system_error.h"

#include <system_error>

namespace brelvane {

std::string SystemErrorText(int err) {
  // The generic category reads the text with strerror_r, unlike strerror's shared buffer.
  return std::generic_category().message(err);
}

ErrorKind SystemErrorKind(int err) {
  switch (err) {
    case ENOENT:
      return ErrorKind::NotFound;
    case EEXIST:
      return ErrorKind::Exists;
    case EACCES:
    case EPERM:
      return ErrorKind::Denied;
    case EADDRINUSE:
    case EBUSY:
      return ErrorKind::Busy;
    case ECANCELED:
      return ErrorKind::Cancelled;
    case ENOSPC:
    case EDQUOT:
      return ErrorKind::Full;
    // Any errno not listed above counts as an Io failure.
    default:
      return ErrorKind::Io;
  }
}

Error SystemError(std::string_view what, int err) {
  // The text reads "what: message".
  return Fail(SystemErrorKind(err), std::string(what) + ": " + SystemErrorText(err));
}

}  // namespace brelvane

// The system's own error texts, with the kind a caller acts on, in one place: "open /x: No such
// file or directory" reads the same from every concern.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace brelvane {

// The system's text for an errno value, safe to call from any thread.
std::string SystemErrorText(int err);

// ENOENT NotFound, EEXIST Exists, EACCES and EPERM Denied, EADDRINUSE and EBUSY Busy, ECANCELED
// Cancelled, ENOSPC and EDQUOT Full, anything else Io.
ErrorKind SystemErrorKind(int err);

// "what: <the system's text>" with its kind. Pass err when other calls ran since the failure.
Error SystemError(std::string_view what, int err = errno);

}  // namespace brelvane

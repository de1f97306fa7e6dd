// Errors are values. A Result<T> holds either a value or an Error: its text is what a caller may
// show or log, unchanged, and its kind says what went wrong, so callers branch on the kind and
// never search the text. (std::expected would do, but clang 14 with libstdc++ 12 lacks it, and the
// fuzz targets are built with clang.)
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace brelvane {

// What went wrong, for callers that act on it; Other when nobody needs to tell it apart.
enum class ErrorKind {
  Other,
  NotFound,    // the thing asked for is not there
  Exists,      // the thing to add is there already
  Invalid,     // the input was refused
  Io,          // a file, database or socket failed
  Busy,        // held by someone else (a port in use, a locked database)
  Denied,      // the system refused the permission
  Cancelled,   // stopped on request
  Upstream,    // a server we asked failed or did not answer
  Damaged,     // stored data cannot be read: a damaged file, or one of another program
  Full,        // no room left on the disk (or in the database): the user is told to free some
  ToolFailed,  // a system tool ran and failed, or did not change what it was asked to
  // The system's DNS settings (core/system/sysdns.h):
  Unsupported,    // this computer has no resolver setup the program can manage
  NeedsApproval,  // an administrator's approval is needed and no prompt may be shown now
  NoPrompt,       // an administrator's approval is needed and this session cannot ask for it
  NeedsPort53,    // the resolver setup needs a DNS server on port 53, which this copy lacks
};

// Every failure names its kind: there is no way to make an error from a text alone.
struct Error {
  Error() = default;  // no failure: what a Result holding a value reports
  Error(ErrorKind kind, std::string message) : message(std::move(message)), kind(kind) {}

  std::string message;
  ErrorKind kind = ErrorKind::Other;
};

inline Error Fail(ErrorKind kind, std::string message) {
  return Error(kind, std::move(message));
}

// The error with context before its text ("context: text"), kind unchanged: the one way a caller
// says where a failure it passes on happened.
inline Error WithContext(const Error& error, std::string_view context) {
  std::string message(context);
  message += ": ";
  message += error.message;
  return Error(error.kind, std::move(message));
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T value_or(T fallback) const { return ok() ? value() : std::move(fallback); }

  // The error text; empty when the result holds a value.
  const std::string& error() const { return failure().message; }
  // The error's kind; Other when the result holds a value.
  ErrorKind kind() const { return failure().kind; }
  // The whole error (text and kind), to pass on; an empty Error when the result holds a value.
  const Error& failure() const {
    static const Error none;
    return ok() ? none : std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return failure().message; }
  ErrorKind kind() const { return failure().kind; }
  const Error& failure() const {
    static const Error none;
    return error_ ? *error_ : none;
  }

 private:
  std::optional<Error> error_;
};

inline Result<void> Ok() {
  return {};
}

// Returns the error of `result` (any Result) from the enclosing function, text and kind unchanged.
#define BV_RETURN_IF_ERROR(result)                             \
  do {                                                         \
    if (const auto& bv_checked_ = (result); !bv_checked_.ok()) \
      return ::brelvane::Error{bv_checked_.failure()};         \
  } while (false)

// Evaluates `expression` (a Result<T>) once: its error is returned from the enclosing function,
// text and kind unchanged; its value is moved into `target`, which may declare a variable:
//   BV_ASSIGN_OR_RETURN(std::vector<BlockList> lists, store.Lists());
#define BV_ASSIGN_OR_RETURN(target, expression) \
  BV_ASSIGN_OR_RETURN_IMPL_(BV_RESULT_NAME_(bv_assigned_, __LINE__), target, expression)

#define BV_RESULT_NAME_INNER_(prefix, line) prefix##line
#define BV_RESULT_NAME_(prefix, line) BV_RESULT_NAME_INNER_(prefix, line)
#define BV_ASSIGN_OR_RETURN_IMPL_(result, target, expression)   \
  auto result = (expression);                                   \
  if (!result.ok()) return ::brelvane::Error{result.failure()}; \
  target = std::move(result).value()

}  // namespace brelvane

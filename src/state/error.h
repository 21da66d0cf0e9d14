#pragma once
// Errors are values. An Error is either ok() or a failure with a text; a Result<T> holds a
// value or the Error that stands in for it.
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace quarvel {

class Error {
 public:
  Error() = default;  // ok: no error

  // A plain error with a text of its own.
  static Error msg(std::string text);
  // A system error: "<what>: <strerror(errnum)>", keeping errnum for permission checks.
  static Error sys(int errnum, const std::string& what);
  // A wrapped error: prefix followed by the inner error's text; the inner error travels along.
  static Error wrap(const std::string& prefix, const Error& inner);

  bool ok() const { return !failed_; }
  const std::string& text() const { return text_; }
  // errno of this error itself; 0 for wrapped and plain errors.
  int sysErrno() const { return errno_; }
  // The wrapped error, or nullptr.
  const Error* inner() const { return inner_.get(); }
  // True only when this error itself (not one it wraps) is EACCES or EPERM.
  bool isPermission() const;

 private:
  bool failed_ = false;
  std::string text_;
  int errno_ = 0;
  std::shared_ptr<Error> inner_;
};

// A value, or the failure that kept it from being made.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit, as a return value
  // A failure; an ok Error here is a programming fault.
  Result(Error err) : err_(std::move(err)) {  // NOLINT
    if (err_.ok()) std::abort();
  }

  bool ok() const { return err_.ok(); }
  const Error& error() const { return err_; }
  // Only when ok().
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace quarvel

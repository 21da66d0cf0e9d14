#pragma once
// Errors are values: an Error that is "none" converts to false.
#include <memory>
#include <string>

namespace quarvel {

class Error {
 public:
  Error() = default;  // no error

  // A plain error with a text of its own.
  static Error msg(std::string text);
  // A system error: "<what>: <strerror(errnum)>", keeping errnum for permission checks.
  static Error sys(int errnum, const std::string& what);
  // A wrapped error: prefix followed by the inner error's text; the inner error travels along.
  static Error wrap(const std::string& prefix, const Error& inner);

  explicit operator bool() const { return failed_; }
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

}  // namespace quarvel

/*
 * Builds Error values: sys appends strerror's text to `what` and keeps the errno, while wrap keeps
 * a heap copy of the inner error beside the joined text.
 */
#include "state/error.h"

#include <cerrno>
#include <cstring>

namespace quarvel {

Error Error::msg(std::string text) {
  Error e;
  e.failed_ = true;
  e.text_ = std::move(text);
  return e;
}

Error Error::sys(int errnum, const std::string& what) {
  Error e = msg(what + ": " + std::strerror(errnum));
  e.errno_ = errnum;
  return e;
}

Error Error::wrap(const std::string& prefix, const Error& inner) {
  Error e = msg(prefix + inner.text());
  e.inner_ = std::make_shared<Error>(inner);
  return e;
}

bool Error::isPermission() const { return errno_ == EACCES || errno_ == EPERM; }

}  // namespace quarvel

#pragma once
// Permission checks in tests: root may write anywhere, so as root these run the code under
// test as the user nobody; as anyone else they run it as it is.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace testsupport {

inline constexpr uid_t kNobody = 65534;

// A /bin/sh command line that runs script as nobody when the tests run as root.
std::string unprivileged(const std::string& script);

// Runs fn in a forked child that dropped root. The string fn returns in the child; nullopt
// when the child could not drop root.
std::optional<std::string> runUnprivileged(const std::function<std::string()>& fn);

}  // namespace testsupport

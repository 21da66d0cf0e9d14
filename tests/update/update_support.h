#pragma once
// Helpers of the self-update tests.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace updatetest {

// Names in a directory, without "." and "..".
std::vector<std::string> filesIn(const std::string& dir);

// Runs fn in a forked child without root's power to write anywhere, so directory permissions
// apply even when the tests run as root. The string fn returns in the child; nullopt when the
// child could not drop root.
std::optional<std::string> runUnprivileged(const std::function<std::string()>& fn);

}  // namespace updatetest

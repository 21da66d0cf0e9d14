#pragma once
// Runs test code inside a network namespace of its own: nothing it changes (addresses, routes)
// touches the machine's network, and the namespace is gone when the code returns.
#include <functional>
#include <string>

namespace testsupport {

// Runs `body` on a thread that has left for a new network namespace; processes it starts
// (runShell) live there too. False, with the reason in `why`, when namespaces are not
// permitted (not root).
bool inNewNetns(const std::function<void()>& body, std::string* why = nullptr);

}  // namespace testsupport

#pragma once
// Addresses and probes of TCP ports on 127.0.0.1.
#include <netinet/in.h>

#include <vector>

namespace devservice {

sockaddr_in loopbackAddress(int port);

// A TCP port on 127.0.0.1 that nothing listens on right now and that is not in `taken`;
// 0 when none was found.
int freeLoopbackPort(const std::vector<int>& taken);

// True while some socket listens on the TCP port (told without connecting to it; Linux).
bool isLoopbackPortListening(int port);

}  // namespace devservice

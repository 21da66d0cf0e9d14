#pragma once
// The kernel's view of a TCP connection's path, for the in-flight limit.
#include "tunnel/inflight_limit.h"

namespace quarvel {

// False where the platform does not tell (then nothing is limited).
bool readPath(int fd, PathSample& out);

}  // namespace quarvel

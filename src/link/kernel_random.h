#pragma once
// OpenSSL's default generator costs several microseconds per call here (locks, a fork check
// and a cipher set-up each time), and libssh asks it for every packet's padding. The kernel's
// generator gives the same quality of randomness; a per-thread block of its bytes makes that
// one system call per few hundred packets.

namespace quarvel {

// Makes OpenSSL take all its random bytes from getrandom(2). Call once, before any other
// thread uses OpenSSL; false when OpenSSL refused the change.
bool useKernelRandom();

}  // namespace quarvel

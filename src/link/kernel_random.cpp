// RAND_METHOD is the only way to replace the generator without writing a provider.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "link/kernel_random.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>

namespace quarvel {
namespace {

int kernelBytes(unsigned char* buf, int num) {
  size_t got = 0;
  while (got < size_t(num)) {
    ssize_t n = getrandom(buf + got, size_t(num) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    got += size_t(n);
  }
  return 1;
}

int noSeed(const void*, int) { return 1; }
int noAdd(const void*, int, double) { return 1; }
int ready() { return 1; }

const RAND_METHOD kKernelRandom = {noSeed, kernelBytes, nullptr, noAdd, kernelBytes, ready};

}  // namespace

bool useKernelRandom() { return RAND_set_rand_method(&kKernelRandom) == 1; }

}  // namespace quarvel

// RAND_METHOD is the only way to replace the generator without writing a provider.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "link/kernel_random.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quarvel {
namespace {

bool kernelFill(unsigned char* buf, size_t num) {
  size_t got = 0;
  while (got < num) {
    ssize_t n = getrandom(buf + got, num - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += size_t(n);
  }
  return true;
}

// Each thread keeps a block of kernel bytes: one system call serves many packets. Bytes are
// wiped as they are handed out, and a forked child starts with an empty block so it never
// repeats its parent's bytes.
struct Pool {
  static constexpr size_t kSize = 4096;
  unsigned char bytes[kSize];
  size_t next = kSize;
};
thread_local Pool pool;

void emptyPool() {
  OPENSSL_cleanse(pool.bytes, Pool::kSize);
  pool.next = Pool::kSize;
}

int kernelBytes(unsigned char* buf, int num) {
  size_t want = size_t(num);
  // Keys and other large requests would empty the block at once: they go to the kernel.
  if (want > Pool::kSize / 4) return kernelFill(buf, want) ? 1 : 0;
  while (want > 0) {
    if (pool.next == Pool::kSize) {
      if (!kernelFill(pool.bytes, Pool::kSize)) return 0;
      pool.next = 0;
    }
    size_t n = std::min(want, Pool::kSize - pool.next);
    std::memcpy(buf, pool.bytes + pool.next, n);
    OPENSSL_cleanse(pool.bytes + pool.next, n);
    pool.next += n;
    buf += n;
    want -= n;
  }
  return 1;
}

int noSeed(const void*, int) { return 1; }
int noAdd(const void*, int, double) { return 1; }
int ready() { return 1; }

const RAND_METHOD kKernelRandom = {noSeed, kernelBytes, nullptr, noAdd, kernelBytes, ready};

}  // namespace

bool useKernelRandom() {
  static const bool forkSafe = pthread_atfork(nullptr, nullptr, emptyPool) == 0;
  return forkSafe && RAND_set_rand_method(&kKernelRandom) == 1;
}

}  // namespace quarvel

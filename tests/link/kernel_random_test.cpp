#include "link/kernel_random.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <set>

namespace quarvel {
namespace {

using Block = std::array<unsigned char, 32>;

Block draw() {
  Block b{};
  if (RAND_bytes(b.data(), int(b.size())) != 1) std::_Exit(3);
  return b;
}

// Runs in a child of its own: the generator is process-wide.
[[noreturn]] void forkedChildrenNeverRepeatTheParent() {
  if (!useKernelRandom()) std::_Exit(2);
  std::set<Block> seen{draw(), draw()};  // the parent's block now holds unread bytes
  int fds[2];
  if (pipe(fds) != 0) std::_Exit(4);
  pid_t child = fork();
  if (child == 0) {
    Block b = draw();
    _exit(write(fds[1], b.data(), b.size()) == ssize_t(b.size()) ? 0 : 5);
  }
  Block fromChild{};
  if (read(fds[0], fromChild.data(), fromChild.size()) != ssize_t(fromChild.size())) std::_Exit(6);
  int status = 0;
  waitpid(child, &status, 0);
  Block next = draw();
  bool fresh = seen.insert(fromChild).second && seen.insert(next).second;
  // Large requests bypass the block and still come from the kernel.
  std::array<unsigned char, 4096> big{};
  bool bigOk = RAND_bytes(big.data(), int(big.size())) == 1 && big != decltype(big){};
  std::_Exit(fresh && bigOk ? 0 : 1);
}

TEST(KernelRandom, ForkedChildrenNeverRepeatTheParentsBytes) {
  EXPECT_EXIT(forkedChildrenNeverRepeatTheParent(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quarvel

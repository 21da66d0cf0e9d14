/*
 * Records the start-up arguments and calls useKernelRandom before runMain takes over.
 */
#include "cmd/run.h"
#include "link/kernel_random.h"
#include "update/startup.h"

int main(int argc, char** argv) {
  quarvel::recordStartup(argc, argv);
  quarvel::useKernelRandom();
  return quarvel::runMain(argc, argv);
}

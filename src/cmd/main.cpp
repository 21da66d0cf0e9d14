#include "cmd/run.h"
#include "update/startup.h"

int main(int argc, char** argv) {
  quarvel::recordStartup(argc, argv);
  return quarvel::runMain(argc, argv);
}

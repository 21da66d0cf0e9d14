#include "cmd/run.h"

int main(int argc, char** argv) { return quarvel::runMain(argc, argv); }

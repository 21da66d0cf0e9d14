// linkprobe: the link lab's measuring tool (round-trip time, bulk rate, small HTTP requests).
#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>

#include "probe_commands.h"

namespace linklab {

// The value after the first occurrence of `name`; a name given last, with no value after it,
// yields the fallback.
std::string option(const Args& args, const std::string& name, const std::string& fallback) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) return args[i + 1];
  }
  return fallback;
}

bool flag(const Args& args, const std::string& name) {
  for (const auto& a : args) {
    if (a == name) return true;
  }
  return false;
}

}  // namespace linklab

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  // Skips the program name and the command; min keeps the start in range when argc is 0 or 1,
  // leaving args empty.
  linklab::Args args(argv + std::min(argc, 2), argv + argc);
  try {
    if (cmd == "serve") return linklab::runServe(args);
    if (cmd == "ping") return linklab::runPing(args);
    if (cmd == "rate") return linklab::runRate(args);
    if (cmd == "http") return linklab::runHttp(args);
  } catch (const std::exception& e) {  // a malformed number in an option
    std::fprintf(stderr, "linkprobe: bad option value (%s)\n", e.what());
    return 2;
  }
  // Reached for an unknown or missing command.
  std::fprintf(stderr, "usage: linkprobe serve|ping|rate|http ...\n");
  return 2;
}

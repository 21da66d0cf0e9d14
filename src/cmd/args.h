#pragma once
#include <string>
#include <vector>

namespace quarvel {

// The settings the command line fills, with their start values.
struct Args {
  std::string mode = "all";  // "single" after `http <port>` or a valid --url=
  bool select = false;
  int port = 0;
  std::string localHost = "localhost";
  std::string endpoint;
  std::string hostHeader;
};

}  // namespace quarvel

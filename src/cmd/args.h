#pragma once
#include <string>
#include <string_view>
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

// How the argument loop ended: run with the settings, show the usage text, or reject the
// --host-header= value (kept in `rejected`).
struct ParsedArgs {
  enum class Outcome { Run, Usage, BadHostHeader };
  Outcome outcome = Outcome::Run;
  Args args;
  std::string rejected;
};

// The argument loop over every argument (the program name excluded). Stops at the first
// argument that is not understood.
ParsedArgs parseArgs(const std::vector<std::string>& argv);

// A port in 1..65535: optional sign, decimal digits, leading zeros allowed.
bool parsePort(std::string_view text, int& port);

struct URLArg {
  std::string host;
  int port = 0;
  bool ok = false;
};
// The text after "--url=": scheme and path are dropped; the port defaults to 80.
URLArg parseURLArg(std::string_view text);

// "rewrite", or host name characters with an optional ":port".
bool validHostHeader(std::string_view text);

}  // namespace quarvel

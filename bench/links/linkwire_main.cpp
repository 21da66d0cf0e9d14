// linkwire: the user-space link between the lab's client and gateway interfaces (see lab.sh).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "wire.h"

namespace {

// Options and signals the program accepts, printed after any usage error.
constexpr const char* kUsage = R"(usage: linkwire --client IF --gateway IF [options]
  --up-delay-us N     one-way delay client -> gateway (default 0)
  --down-delay-us N   one-way delay gateway -> client (default 0)
  --up-kbit N         bottleneck rate client -> gateway, kbit/s (default 0: none)
  --down-kbit N       bottleneck rate gateway -> client, kbit/s (default 0: none)
  --up-queue BYTES    bottleneck buffer client -> gateway (default 65536)
  --down-queue BYTES  bottleneck buffer gateway -> client (default 65536)
  --hold BYTES        most bytes held per direction, in flight included (default 64 MiB)
  --state FILE        written with "open" or "cut" after every change
signals: USR1 cuts the link both ways (silent drop), USR2 restores it, HUP prints counters,
TERM or INT ends it.
)";

// Accepts only a whole, non-negative decimal number: errno rejects overflow, end != s rejects an
// empty string, *end rejects trailing characters; e.g. "10k" and "-5" both fail.
bool number(const char* s, long long& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtoll(s, &end, 10);
  return errno == 0 && end != s && *end == '\0' && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  linklab::WireOptions o;
  // Only the buffer sizes get a default here; delay, rate and hold keep the LineSettings defaults.
  o.up.queueBytes = o.down.queueBytes = 65536;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Every option takes a value, so an option given last without one fails.
    if (i + 1 >= argc) {
      std::fprintf(stderr, "linkwire: %s needs a value\n%s", arg.c_str(), kUsage);
      return 2;
    }
    const char* value = argv[++i];
    long long v = 0;
    // Parsed for every value; the string options ignore the result, and a numeric option with a
    // non-number falls through to the bad-option branch.
    bool isNumber = number(value, v);
    if (arg == "--client") o.clientIf = value;
    else if (arg == "--gateway") o.gatewayIf = value;
    else if (arg == "--state") o.stateFile = value;
    else if (isNumber && arg == "--up-delay-us") o.up.delayNs = v * 1000;
    else if (isNumber && arg == "--down-delay-us") o.down.delayNs = v * 1000;
    else if (isNumber && arg == "--up-kbit") o.up.rateBitsPerSec = v * 1000;
    else if (isNumber && arg == "--down-kbit") o.down.rateBitsPerSec = v * 1000;
    else if (isNumber && arg == "--up-queue") o.up.queueBytes = static_cast<size_t>(v);
    else if (isNumber && arg == "--down-queue") o.down.queueBytes = static_cast<size_t>(v);
    else if (isNumber && arg == "--hold") o.up.holdBytes = o.down.holdBytes = static_cast<size_t>(v);
    else {
      std::fprintf(stderr, "linkwire: bad option %s %s\n%s", arg.c_str(), value, kUsage);
      return 2;
    }
  }
  // Both interfaces are required.
  if (o.clientIf.empty() || o.gatewayIf.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  linklab::Wire wire(o);
  std::string why;
  // On failure run gives a reason that is printed before exiting with 1.
  if (!wire.run(&why)) {
    std::fprintf(stderr, "linkwire: %s\n", why.c_str());
    return 1;
  }
  // The report of counters goes to stderr once run returns successfully.
  std::fputs(wire.report().c_str(), stderr);
  return 0;
}

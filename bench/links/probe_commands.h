#pragma once
// The commands of linkprobe, the lab's own measuring tool, and the pieces its server shares
// with them. A probe connection starts with one byte naming what it wants:
//   'E'                         echo every byte back (round-trip time)
//   'S' warm-up ms (u32)        take bytes until the end, answer "bytes=N seconds=T\n" for
//                               what arrived after the warm-up (rate towards the server)
//   'D' warm-up ms, seconds     send for warm-up + seconds, then close (rate from the server)
#include <cstdint>
#include <string>
#include <vector>

namespace linklab {

using Args = std::vector<std::string>;

int runServe(const Args& args);
int runPing(const Args& args);
int runRate(const Args& args);
int runHttp(const Args& args);

// Echoes until the peer ends the stream.
void echoUntilEnd(int fd);

struct RateResult {
  uint64_t bytes = 0;  // received after the warm-up
  double seconds = 0;  // from the end of the warm-up to the last byte
};
// Reads until the end of the stream, counting only bytes after warmupMs from the first byte.
// No byte for idleMs ends it too.
RateResult receiveRate(int fd, uint32_t warmupMs, int idleMs);
// Sends filler for the given time, then shuts the sending side.
void sendFor(int fd, uint32_t ms);

// Value of "--name" in args, or the fallback; numbers are checked by the callers.
std::string option(const Args& args, const std::string& name, const std::string& fallback);
bool flag(const Args& args, const std::string& name);

}  // namespace linklab

// Feeds arbitrary traffic, cut where the fuzzer chooses, through both sniffers of one
// connection. Besides the sanitizers it checks that the log never depends on how the stream
// was cut and that logged paths are safe to print.
//
// Input: records of one op byte and its payload. Op 0x00 / 0x80 ends the request side;
// otherwise the low 7 bits are the payload length and the top bit picks the response side.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "state/metrics.h"
#include "tunnel/sniffer.h"

namespace {

struct Step {
  bool response;
  bool endRequests;
  const uint8_t* data;
  size_t len;
};

std::vector<Step> decode(const uint8_t* data, size_t size) {
  std::vector<Step> steps;
  size_t i = 0;
  while (i < size) {
    uint8_t op = data[i++];
    size_t len = std::min<size_t>(op & 0x7F, size - i);
    steps.push_back({bool(op & 0x80), (op & 0x7F) == 0, data + i, len});
    i += len;
  }
  return steps;
}

using Logged = std::tuple<std::string, std::string, int, int64_t>;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// Runs the steps; with `merge`, consecutive chunks of one direction go in as one feed.
std::vector<Logged> run(const std::vector<Step>& steps, bool merge) {
  quarvel::Metrics metrics;
  quarvel::PendingQueue queue;
  quarvel::RequestSniffer requests(queue);
  quarvel::ResponseSniffer responses(metrics, queue, "fuzz");
  std::string merged;
  bool mergedResponse = false;
  auto feed = [&](bool response, const char* data, size_t len) {
    if (response) {
      responses.feed(data, len);
    } else {
      requests.feed(data, len);
    }
    check(queue.size() <= quarvel::PendingQueue::kCapacity, "queue over capacity");
  };
  auto flush = [&] {
    feed(mergedResponse, merged.data(), merged.size());
    merged.clear();
  };
  for (const Step& s : steps) {
    const char* bytes = reinterpret_cast<const char*>(s.data);
    if (s.endRequests) {
      flush();
      requests.finish();
    } else if (!merge) {
      feed(s.response, bytes, s.len);
    } else {
      if (s.response != mergedResponse) flush();
      mergedResponse = s.response;
      merged.append(bytes, s.len);
    }
  }
  flush();
  requests.finish();
  responses.finish();

  std::vector<Logged> log;
  for (const quarvel::LogEntry& e : metrics.snapshot(200).log) {
    check(e.method.empty() == e.path.empty(), "method and path paired");
    check(e.method.empty() ? e.dur == 0 : e.dur >= 0, "duration");
    check(e.size >= 0 && e.status >= 0 && e.status <= 999, "status and size");
    for (unsigned char c : e.path) check(c > 0x20 && c < 0x7F, "path printable");
    log.emplace_back(e.method, e.path, e.status, e.size);
  }
  return log;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<Step> steps = decode(data, size);
  check(run(steps, false) == run(steps, true), "log depends on where the stream was cut");
  return 0;
}

#include "inspect/exchange.h"

#include <strings.h>

#include <algorithm>

namespace quarvel {
namespace {

// What a string holds beyond its own object: nothing while its text fits inside it.
size_t heapBytes(const std::string& s) {
  return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0;
}

size_t headerBytes(const HeaderList& h) {
  size_t n = h.capacity() * sizeof(HeaderList::value_type);
  for (const auto& [name, value] : h) n += heapBytes(name) + heapBytes(value);
  return n;
}

}  // namespace

void CapturedBody::append(const char* data, size_t len, size_t keepLimit) {
  size += int64_t(len);
  size_t room = keepLimit > bytes.size() ? keepLimit - bytes.size() : 0;
  size_t keep = std::min(len, room);
  bytes.append(data, keep);
  if (keep < len) truncated = true;
}

size_t footprint(const Exchange& e) {
  // The control block of the shared pointer the store keeps it in, rounded up.
  size_t n = sizeof(Exchange) + 32;
  n += heapBytes(e.conn.tunnel) + heapBytes(e.conn.originAddress) + heapBytes(e.conn.localHost);
  if (e.request) {
    const CapturedRequest& r = *e.request;
    n += heapBytes(r.method) + heapBytes(r.target) + heapBytes(r.path) + headerBytes(r.headers) +
         heapBytes(r.body.bytes);
  }
  if (e.response) {
    const CapturedResponse& r = *e.response;
    n += heapBytes(r.reason) + headerBytes(r.headers) + heapBytes(r.body.bytes);
  }
  return n;
}

const std::string* findHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return &v;
  }
  return nullptr;
}

}  // namespace quarvel

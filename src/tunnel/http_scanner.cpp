#include "tunnel/http_scanner.h"

namespace quarvel {

HttpScanner::HttpScanner(http_parser_type type, const http_parser_settings& settings)
    : settings_(settings) {
  http_parser_init(&parser_, type);
  parser_.data = this;
}

bool HttpScanner::feed(const char* data, size_t len) {
  // The parser returns early after a message it takes for an upgrade (an Upgrade header with
  // an upgrade token anywhere in Connection, or CONNECT). Whether the protocol really changes
  // is the subclass's call, made in its callbacks by then; otherwise read on from there.
  while (len > 0 && !stopped_) {
    size_t n = http_parser_execute(&parser_, &settings_, data, len);
    if (stopped_) break;
    if (HTTP_PARSER_ERRNO(&parser_) != HPE_OK) {
      broken_ = true;
      end();
      break;
    }
    data += n;
    len -= n;
  }
  return !stopped_;
}

void HttpScanner::finish() {
  if (!stopped_) end();
}

void HttpScanner::end() {
  stopped_ = true;
  cutShort();
}

}  // namespace quarvel

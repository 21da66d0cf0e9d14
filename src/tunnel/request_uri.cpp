/*
 * Turns a request target into the path-and-query form the log keeps, using http_parser's URL
 * splitter and escaping every byte outside printable ASCII.
 */
#include "tunnel/request_uri.h"

#include <http_parser.h>

namespace quarvel {
namespace {

void appendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    // Space, DEL, control bytes and every byte from 0x80 up become %XX in upper-case hex, e.g. a
    // space gives %20 and byte 0xE9 gives %E9.
    if (c > 0x20 && c < 0x7F) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
}

}  // namespace

bool requestURI(std::string_view target, bool isConnect, std::string& out) {
  http_parser_url u;
  http_parser_url_init(&u);
  if (http_parser_parse_url(target.data(), target.size(), isConnect, &u) != 0) return false;
  auto has = [&](int f) { return (u.field_set & (1 << f)) && u.field_data[f].len > 0; };
  auto part = [&](int f) { return target.substr(u.field_data[f].off, u.field_data[f].len); };
  out.clear();
  if (has(UF_PATH)) {
    appendEscaped(out, part(UF_PATH));
  } else {
    out += '/';
  }
  if (has(UF_QUERY)) {
    out += '?';
    appendEscaped(out, part(UF_QUERY));
  }
  return true;
}

}  // namespace quarvel

/*
 * UTF-8 text helpers that share one decoder: trimming, splitting, counting and padding by code
 * point, Go-style quoting, control escaping and strict integer parsing. Each walks the input with
 * decode(), so an invalid byte becomes one U+FFFD of length 1 and every function keeps going past
 * it instead of failing. Results of trimSpace and splitFields are views into the caller's string
 * and live only as long as it does.
 */
#include "state/text.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <limits>

namespace quarvel {
namespace {

// Decodes one UTF-8 code point at s[i]; returns its length in bytes. Invalid or truncated
// sequences, overlong forms, surrogates and values above U+10FFFF decode as U+FFFD of length
// 1, so each of their bytes is handled on its own.
size_t decode(std::string_view s, size_t i, char32_t& cp) {
  unsigned char c = s[i];
  cp = c;
  if (c < 0x80) return 1;
  cp = 0xFFFD;
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;  // overlong below U+10000
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  }
  if (n == 0 || i + n > s.size()) return 1;
  // The lead byte's payload bits: 0x7F >> n keeps 5, 4 or 3 bits for n = 2, 3, 4. For é (C3 A9), v
  // starts at 0x03 and the loop gives (0x03 << 6) | 0x29 = 0xE9.
  char32_t v = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = s[i + k];
    // Only the second byte gets the narrowed range that rules out overlongs, surrogates and values
    // past U+10FFFF; later bytes only need to be continuation bytes.
    if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) return 1;
    v = (v << 6) | (d & 0x3F);
  }
  cp = v;
  return n;
}

bool isSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
  }
  return c >= 0x2000 && c <= 0x200A;
}

struct CodePointRange {
  char32_t first, last;
};

constexpr CodePointRange kNotPrintable[] = {
#include "state/unicode_print.inc"
};

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrintable(char32_t c) {
  // Relies on the table being sorted by first and non-overlapping: upper_bound finds the first
  // range starting above c, so only the range before it can hold c.
  auto after = std::upper_bound(std::begin(kNotPrintable), std::end(kNotPrintable), c,
                                [](char32_t v, const CodePointRange& r) { return v < r.first; });
  return after == std::begin(kNotPrintable) || c > std::prev(after)->last;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    char32_t cp;
    size_t n = decode(s, b, cp);
    if (!isSpace(cp)) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    // Steps back over at most three continuation bytes to the lead byte of the last code point; if
    // decoding from there does not end exactly at e, the tail is invalid and trimming stops.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) >> 6) == 2 && e - start < 4) --start;
    char32_t cp;
    size_t n = decode(s, start, cp);
    if (start + n != e || !isSpace(cp)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  bool inField = false;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = decode(s, i, cp);
    bool space = isSpace(cp);
    if (space && inField) out.push_back(s.substr(start, i - start));
    if (!space && !inField) start = i;
    inField = !space;
    i += n;
  }
  if (inField) out.push_back(s.substr(start));
  return out;
}

size_t codePoints(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    char32_t cp;
    i += decode(s, i, cp);
  }
  return count;
}

std::string padRight(std::string_view s, int width) {
  std::string out(s);
  size_t n = codePoints(s);
  // Width counts code points, not terminal columns; a non-positive width or a longer s returns s
  // unchanged.
  if (width > 0 && n < size_t(width)) out.append(size_t(width) - n, ' ');
  return out;
}

std::string quoteGo(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = decode(s, i, cp);
    // Only a lone byte of 0x80 or more that failed to decode counts as invalid; a real U+FFFD in
    // the input decodes with length 3 and is printed as it stands.
    bool invalid = cp == 0xFFFD && n == 1 && static_cast<unsigned char>(s[i]) >= 0x80;
    if (invalid) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += char(cp);
    } else if (isPrintable(cp)) {
      out.append(s.substr(i, n));
    } else {
      switch (cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (cp < 0x80) {
            std::snprintf(buf, sizeof buf, "\\x%02x", unsigned(cp));
          } else if (cp < 0x10000) {
            std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(cp));
          } else {
            std::snprintf(buf, sizeof buf, "\\U%08x", unsigned(cp));
          }
          out += buf;
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string escapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = decode(s, i, cp);
    if (cp == 0xFFFD && n == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
    } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
      std::snprintf(buf, sizeof buf, cp < 0x80 ? "\\x%02x" : "\\u%04x", unsigned(cp));
      out += buf;
    } else {
      appendUtf8(out, cp);
    }
    i += n;
  }
  return out;
}

bool parseInt64(std::string_view s, long long& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  unsigned long long v = 0;
  // The negative limit is one larger, the magnitude of the smallest long long, so
  // "-9223372036854775808" parses.
  const unsigned long long limit = neg ? 9223372036854775808ULL : 9223372036854775807ULL;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    unsigned d = c - '0';
    // Checks that v * 10 + d stays within limit before computing it, so the unsigned value never
    // wraps; spaces or any other non-digit make the parse fail.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  // For the smallest value, 0 - v stays 2^63 as unsigned and converts modulo 2^64 to the smallest
  // long long.
  out = neg ? static_cast<long long>(0 - v) : static_cast<long long>(v);
  return true;
}

}  // namespace quarvel

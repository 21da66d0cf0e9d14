/*
 * Parses "major.minor.patch" text, with an optional leading v and spaces around it, and compares
 * two versions field by field. isNewer answers false when either side fails to parse.
 */
#include "update/version.h"

#include "state/text.h"

namespace quarvel {

Version parseVersion(std::string_view text) {
  std::string_view s = trimSpace(text);
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  s = trimSpace(s);
  if (s.empty()) return {};

  // The first two dots split; any further dot stays in the last part and fails it.
  int64_t parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    size_t dot = i < 2 ? s.find('.') : std::string_view::npos;
    long long v = 0;
    if (!parseInt64(s.substr(0, dot), v)) return {};
    parts[i] = v;
    // Shorter text ends the loop early and leaves the remaining parts zero: "v1" gives 1.0.0 and
    // "1.2" gives 1.2.0.
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return {true, parts[0], parts[1], parts[2]};
}

bool isNewer(std::string_view a, std::string_view b) {
  Version va = parseVersion(a);
  if (!va.ok) return false;
  Version vb = parseVersion(b);
  if (!vb.ok) return false;
  if (va.major != vb.major) return va.major > vb.major;
  if (va.minor != vb.minor) return va.minor > vb.minor;
  return va.patch > vb.patch;
}

}  // namespace quarvel

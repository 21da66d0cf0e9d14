#include "link/no_proxy.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace quarvel {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool nameMatches(std::string_view name, std::string_view entry) {
  if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
  if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  if (entry.empty()) return false;
  if (entry.size() == name.size()) return equalFold(entry, name);
  if (entry.size() > name.size()) return false;
  size_t start = name.size() - entry.size();
  return name[start - 1] == '.' && equalFold(name.substr(start), entry);
}

// The leading `bits` bits of a and b are equal; bits 0 means the whole address, as the HTTP
// library reads "/0".
bool prefixEqual(const unsigned char* a, const unsigned char* b, unsigned bits, unsigned size) {
  if (bits == 0) bits = size * 8;
  if (bits > size * 8) return false;
  unsigned whole = bits / 8;
  if (std::memcmp(a, b, whole) != 0) return false;
  unsigned rest = bits % 8;
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return ((a[whole] ^ b[whole]) & mask) == 0;
}

bool addressMatches(int family, const unsigned char* host, std::string_view entry) {
  std::string text(entry);
  unsigned bits = 0;
  size_t slash = text.find('/');
  if (slash != std::string::npos) {
    bits = unsigned(std::atoi(text.c_str() + slash + 1));
    text.resize(slash);
  }
  unsigned char net[16];
  if (inet_pton(family, text.c_str(), net) != 1) return false;
  return prefixEqual(host, net, bits, family == AF_INET ? 4 : 16);
}

}  // namespace

bool noProxyMatches(std::string_view host, std::string_view noProxy) {
  if (noProxy.empty()) return false;
  if (noProxy == "*") return true;
  std::string hostText(host);
  unsigned char addr[16];
  int family = 0;
  if (inet_pton(AF_INET, hostText.c_str(), addr) == 1) {
    family = AF_INET;
  } else if (inet_pton(AF_INET6, hostText.c_str(), addr) == 1) {
    family = AF_INET6;
  } else if (!host.empty() && host.back() == '.') {
    host.remove_suffix(1);
  }
  size_t i = 0;
  while (i < noProxy.size()) {
    while (i < noProxy.size() && (isBlank(noProxy[i]) || noProxy[i] == ',')) ++i;
    size_t start = i;
    while (i < noProxy.size() && !isBlank(noProxy[i]) && noProxy[i] != ',') ++i;
    std::string_view entry = noProxy.substr(start, i - start);
    if (entry.empty()) continue;
    bool match = family ? addressMatches(family, addr, entry) : nameMatches(host, entry);
    if (match) return true;
  }
  return false;
}

}  // namespace quarvel

#include "link/known_hosts.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <vector>

#include "config/files.h"

namespace quarvel {

namespace {

struct Entry {
  std::string marker;  // "@revoked", "@cert-authority" or empty
  std::string patterns;
  std::string type;
  std::string blob;  // base64
};

std::vector<std::string> splitOn(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, sep)) parts.push_back(part);
  return parts;
}

std::string base64Decode(const std::string& s) {
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), int(s.size()));
  if (n < 0) return "";
  size_t pad = std::count(s.end() - std::min<size_t>(2, s.size()), s.end(), '=');
  out.resize(size_t(n) - pad);
  return out;
}

// "|1|salt|hash": HMAC-SHA1 of the host pattern keyed with the salt.
bool hashedMatch(const std::string& pattern, const std::string& target) {
  auto parts = splitOn(pattern.substr(1), '|');
  if (parts.size() != 3 || parts[0] != "1") return false;
  std::string salt = base64Decode(parts[1]);
  std::string want = base64Decode(parts[2]);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), salt.data(), int(salt.size()), reinterpret_cast<const unsigned char*>(target.data()),
       target.size(), mac, &len);
  return want.size() == len && std::equal(want.begin(), want.end(), reinterpret_cast<char*>(mac));
}

// OpenSSH wildcards: only '*' and '?'; brackets are literal (they wrap "[host]:port").
bool wildcardMatch(const char* p, const char* s) {
  for (; *p; ++p, ++s) {
    if (*p == '*') {
      for (; *s; ++s) {
        if (wildcardMatch(p + 1, s)) return true;
      }
      return wildcardMatch(p + 1, s);
    }
    if (!*s || (*p != '?' && *p != *s)) return false;
  }
  return !*s;
}

// OpenSSH host patterns: comma-separated, with wildcards, negations and hashed names.
bool hostMatches(const std::string& patterns, const std::string& target) {
  bool matched = false;
  for (const auto& p : splitOn(patterns, ',')) {
    if (p.empty()) continue;
    if (p[0] == '|') {
      matched = matched || hashedMatch(p, target);
      continue;
    }
    bool negated = p[0] == '!';
    std::string pat = negated ? p.substr(1) : p;
    std::transform(pat.begin(), pat.end(), pat.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (!wildcardMatch(pat.c_str(), target.c_str())) continue;
    if (negated) return false;
    matched = true;
  }
  return matched;
}

Error parseEntries(const std::string& path, const std::string& content, std::vector<Entry>& out) {
  int lineNo = 0;
  for (const auto& raw : splitOn(content, '\n')) {
    ++lineNo;
    std::istringstream in(raw);
    std::vector<std::string> f;
    for (std::string w; in >> w;) f.push_back(w);
    if (f.empty() || f[0][0] == '#') continue;
    Entry e;
    if (f[0][0] == '@') {
      e.marker = f[0];
      f.erase(f.begin());
    }
    if (f.size() < 3) return Error::msg(path + ":" + std::to_string(lineNo) + ": malformed known_hosts line");
    e.patterns = f[0];
    e.type = f[1];
    e.blob = f[2];
    out.push_back(std::move(e));
  }
  return {};
}

Error appendLine(const std::string& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return Error::sys(errno, "open " + path);
  ssize_t n = ::write(fd, line.data(), line.size());
  int e = errno;
  ::close(fd);
  if (n < 0) return Error::sys(e, "write " + path);
  if (size_t(n) != line.size()) return Error::msg("write " + path + ": short write");
  return {};
}

std::string keyBase64(ssh_key key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || !b64) return "";
  std::string s = b64;
  ssh_string_free_char(b64);
  return s;
}

}  // namespace

std::string knownHostsPattern(const std::string& host, int port) {
  std::string h = host;
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (port == 22) return h;
  return "[" + h + "]:" + std::to_string(port);
}

std::string knownHostsLine(const std::string& host, int port, ssh_key key) {
  return knownHostsPattern(host, port) + " " + ssh_key_type_to_char(ssh_key_type(key)) + " " + keyBase64(key) + "\n";
}

Error HostKeyCheck::verify(const std::string& host, int port, ssh_key key, HostKeyRefusal* refusal) const {
  if (refusal) *refusal = HostKeyRefusal::none;
  std::vector<Entry> entries;
  if (Error e = parseEntries(path_, content_, entries); !e.ok()) return e;
  std::string target = knownHostsPattern(host, port);
  std::string type = ssh_key_type_to_char(ssh_key_type(key));
  std::string blob = keyBase64(key);
  auto sameKey = [&](const Entry& e) { return e.type == type && e.blob == blob; };
  bool known = false;
  for (const auto& e : entries) {
    if (!hostMatches(e.patterns, target)) continue;
    if (e.marker == "@revoked" && sameKey(e)) {
      if (refusal) *refusal = HostKeyRefusal::revoked;
      return Error::msg("ssh: host key for " + target + " is revoked");
    }
  }
  for (const auto& e : entries) {
    if (!e.marker.empty() || !hostMatches(e.patterns, target)) continue;
    if (sameKey(e)) return {};
    known = true;
  }
  if (known) {
    if (refusal) *refusal = HostKeyRefusal::changed;
    return Error::msg("ssh: host key mismatch for " + target + ": refusing the changed key");
  }
  return appendLine(path_, knownHostsLine(host, port, key));
}

Result<HostKeyCheck> hostKeyCallback(const std::string& dir) {
  if (Error e = makeDirs(dir); !e.ok()) return e;
  std::string path = dir + "/known_hosts";
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  std::string content;
  if (Error e = readWholeFile(path, content); !e.ok()) return e;
  std::vector<Entry> entries;
  if (Error e = parseEntries(path, content, entries); !e.ok()) return e;
  return HostKeyCheck(path, std::move(content));
}

}  // namespace quarvel

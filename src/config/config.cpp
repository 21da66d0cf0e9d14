/*
 * Finds the configuration directory, loads the settings and writes the token file. loadConfig uses
 * QUARVEL_AUTHTOKEN when it is set and non-empty. Otherwise it uses the first authtoken: line of
 * quarvel.yml.
 */
#include "config/config.h"

#include <cstdlib>

#include "config/files.h"
#include "state/text.h"

namespace quarvel {
namespace {

// Joins and removes redundant separators, as a platform path join does.
std::string cleanJoin(const std::string& a, const std::string& b) {
  std::string joined = a + "/" + b;
  std::string out;
  for (char c : joined) {
    // Drops a slash that follows another slash: "/home/u/" joined with ".quarvel" gives
    // "/home/u//.quarvel", which becomes "/home/u/.quarvel".
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  return out;
}

std::string tokenFromFile(const std::string& path) {
  std::string content;
  // A missing or unreadable file gives an empty token, and so does a file with no matching line.
  if (!readWholeFile(path, content).ok()) return "";
  size_t start = 0;
  // The test start <= size lets a last line without a newline be read. After that line, start
  // passes size and the loop ends.
  while (start <= content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string_view line = trimSpace(std::string_view(content).substr(start, end - start));
    // Lines are trimmed before matching, so the indented line that saveToken writes is found. The
    // section the line sits in is not checked.
    if (line.size() >= 10 && line.substr(0, 10) == "authtoken:") {
      return std::string(trimSpace(line.substr(10)));
    }
    start = end + 1;
  }
  return "";
}

}  // namespace

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : fallback;
}

std::string configDir() {
  std::string home = envOr("HOME");
  if (home.empty()) return ".quarvel";
  return cleanJoin(home, ".quarvel");
}

Config loadConfig() {
  Config c;
  c.dir = configDir();
  c.api = envOr("QUARVEL_API", kDefaultAPI);
  c.sshHost = envOr("QUARVEL_SSH_HOST", kDefaultSSHHost);
  c.token = envOr("QUARVEL_AUTHTOKEN");
  if (!c.token.empty()) return c;
  c.token = tokenFromFile(c.dir + "/quarvel.yml");
  return c;
}

Result<std::string> saveToken(const std::string& token) {
  std::string dir = configDir();
  std::string path = dir + "/quarvel.yml";
  if (Error err = makeDirs(dir); !err.ok()) return err;
  // The token is written as given, with no quoting, under the agent: section.
  std::string content = "version: 3\nagent:\n  authtoken: " + token + "\n";
  if (Error err = writeFileAtomic(path, content, 0600, Existing::Replace); !err.ok()) return err;
  return path;
}

}  // namespace quarvel

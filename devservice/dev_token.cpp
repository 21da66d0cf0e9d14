/*
 * Keeps the development authtoken in a file. A non-empty first line is returned as it is;
 * otherwise a new random token is written to the file with mode 0600 and returned.
 */
#include "dev_token.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace devservice {
namespace {

// Produces "qv_dev_" followed by 40 lowercase hex digits from 20 random bytes. An empty string
// means the random source failed.
std::string randomToken() {
  unsigned char bytes[20];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return "";
  static const char* hex = "0123456789abcdef";
  std::string out = "qv_dev_";
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace

quarvel::Result<std::string> loadOrCreateToken(const std::string& path) {
  std::string token;
  if (std::ifstream in(path); in && std::getline(in, token) && !token.empty()) return token;
  token = randomToken();
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::string line = token + "\n";
  bool ok = !token.empty() && fd >= 0 && write(fd, line.data(), line.size()) == ssize_t(line.size());
  quarvel::Error err;
  // A random-source failure is reported without errno; an open or write failure carries errno.
  if (!ok) err = token.empty() ? quarvel::Error::msg(path + ": no random bytes") : quarvel::Error::sys(errno, path);
  if (fd >= 0) close(fd);
  if (!err.ok()) return err;
  return token;
}

}  // namespace devservice

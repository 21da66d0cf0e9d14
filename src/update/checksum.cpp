/*
 * Finds and computes SHA-256 checksums for checking a release. fetchChecksum downloads the
 * published list into memory through downloadTo, refuses to let it grow past
 * kMaxChecksumListBytes, and uses findChecksum to pick out one asset's entry. fileSHA256 hashes a
 * file on disk with OpenSSL's EVP digest, 64 KiB per read, producing lower-case hex that can be
 * compared with the listed value.
 */
#include "update/checksum.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "state/text.h"

namespace quarvel {
namespace {

// Two hex digits per byte, high nibble first: 0xA5 becomes "a5".
std::string hexDigits(const unsigned char* data, unsigned len) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0x0F];
  }
  return out;
}

// Reads fd to its end through the digest.
Error hashFd(int fd, const std::string& path, std::string& hex) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The unique_ptr frees the context on every return, including the read error below.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return Error::msg("sha256 unavailable");
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::sys(errno, "read " + path);
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, size_t(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  // For SHA-256, len comes back as 32, which gives 64 hex characters.
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  hex = hexDigits(digest, len);
  return {};
}

}  // namespace

std::string findChecksum(std::string_view text, std::string_view name) {
  size_t start = 0;
  // Reads line by line, and the last line needs no newline. After the final line, start passes
  // text.size() and the loop ends; an empty text is scanned once as one empty line.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::vector<std::string_view> f = splitFields(text.substr(start, end - start));
    // Fields after the second are ignored. The "*" form is sha256sum's binary-mode marker, so
    // "ab12 *app" matches the name "app".
    if (f.size() >= 2 && (f[1] == name || (f[1].size() == name.size() + 1 && f[1][0] == '*' &&
                                            f[1].substr(1) == name))) {
      return std::string(f[0]);
    }
    start = end + 1;
  }
  return "";
}

Error fetchChecksum(const std::string& url, const std::string& name, std::string& sum, long timeoutMs) {
  std::string list;
  Error err = downloadTo(
      url,
      [&list](std::string_view piece) {
        // The size is checked before appending, so the list never passes the bound. The error
        // returned here stops the transfer and becomes downloadTo's result.
        if (list.size() + piece.size() > kMaxChecksumListBytes) {
          return Error::msg("checksum list larger than " + std::to_string(kMaxChecksumListBytes) + " bytes");
        }
        list.append(piece);
        return Error();
      },
      timeoutMs);
  if (!err.ok()) return err;
  sum = findChecksum(list, name);
  if (sum.empty()) return Error::msg("no entry for " + name);
  return {};
}

Error fileSHA256(const std::string& path, std::string& hex) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::sys(errno, "open " + path);
  Error err = hashFd(fd, path, hex);
  close(fd);
  return err;
}

}  // namespace quarvel

#pragma once
// The published SHA-256 list of a release ("<hex>  <asset>" lines) and the hash of a file.
#include <string>
#include <string_view>

#include "state/error.h"
#include "update/download.h"

namespace quarvel {

// The list is read whole into memory, so its size is bounded.
inline constexpr size_t kMaxChecksumListBytes = 1 << 20;

// The first field of the first line whose second field is name or "*" + name; empty when none.
std::string findChecksum(std::string_view text, std::string_view name);

// Downloads the list at url and looks name up in it; "no entry for <name>" when it is missing.
Error fetchChecksum(const std::string& url, const std::string& name, std::string& sum,
                    long timeoutMs = kDownloadTimeoutMs);

// The file's SHA-256 as 64 lower-case hexadecimal characters, read piece by piece.
Error fileSHA256(const std::string& path, std::string& hex);

}  // namespace quarvel

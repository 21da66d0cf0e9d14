#pragma once
// Staging a release next to the running executable: downloaded into a private temporary file,
// checked against the published checksum list, and only then made executable.
#include <string>

#include "state/error.h"
#include "update/download.h"

namespace quarvel {

// Downloads base + "/" + name into a new ".quarvel-update-*" file in dir (mode 0600) and
// verifies it against base + "/SHA256SUMS". On success `staged` is its path and its mode
// 0755. A temporary file that cannot be created gives the system error itself, unwrapped;
// every later failure removes the file again.
Error stageBinary(const std::string& base, const std::string& name, const std::string& dir,
                  std::string& staged, long timeoutMs = kDownloadTimeoutMs);

}  // namespace quarvel

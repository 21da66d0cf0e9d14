/*
 * Builds the fixtures the self-update tests share: a version string below this build's, a checksum
 * list that vouches for given asset bytes, fake-API answers for the two release downloads, and a
 * list of a directory's entries.
 */
#include "update/update_support.h"

#include <dirent.h>

#include "fake_api.h"
#include "state/version.h"
#include "support/process.h"
#include "update/checksum.h"
#include "update/update.h"
#include "update/version.h"

namespace updatetest {

std::string olderVersion() {
  quarvel::Version v = quarvel::parseVersion(quarvel::agentVersion);
  // Only the lowest nonzero part drops and the lower parts stay, so 0.11.0 gives 0.10.0 and 1.0.0
  // gives 0.0.0; from 0.0.0 the major becomes -1.
  if (v.patch > 0) --v.patch;
  else if (v.minor > 0) --v.minor;
  else --v.major;
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

std::string checksumsFor(const std::string& asset) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir.file("asset"), asset);
  std::string sum;
  quarvel::fileSHA256(dir.file("asset"), sum);
  return sum + "  " + quarvel::kReleaseAsset + "\n";
}

void serveRelease(devservice::FakeApi& api, const std::string& asset, const std::string& sums) {
  api.on("GET", std::string("/downloads/agent/") + quarvel::kReleaseAsset,
         devservice::Answer{200, asset, "application/octet-stream"});
  api.on("GET", "/downloads/agent/SHA256SUMS", devservice::Answer{200, sums, "text/plain"});
}

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  // A directory that can't be opened gives an empty list, and names come in readdir order.
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  return names;
}

}  // namespace updatetest

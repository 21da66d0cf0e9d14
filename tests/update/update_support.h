#pragma once
// Helpers of the self-update tests.
#include <string>
#include <vector>

namespace devservice {
class FakeApi;
}

namespace updatetest {

// The version the update tests announce: the next minor version above this build's.
inline const std::string kNextVersion = QUARVEL_NEXT_VERSION;
// A version below this build's.
std::string olderVersion();

// A release this machine cannot run: staged it has the run bit, but exec refuses it (ENOEXEC).
inline const std::string kUnrunnableAsset = "not a program for any machine\n";
// The published checksum list that vouches for `asset` as this build's release asset.
std::string checksumsFor(const std::string& asset);
// Answers the release downloads with `asset` and the checksum list `sums`.
void serveRelease(devservice::FakeApi& api, const std::string& asset, const std::string& sums);

// Names in a directory, without "." and "..".
std::vector<std::string> filesIn(const std::string& dir);

}  // namespace updatetest

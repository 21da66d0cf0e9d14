#pragma once
// Small file operations for secrets and settings: every descriptor is close-on-exec, modes
// are set explicitly (never left to the umask), and writes go through a temporary file so a
// crash never leaves half a file behind.
#include <sys/types.h>

#include <string>

#include "state/error.h"

namespace quarvel {

// Reads the whole file. Errors name the operation and the path ("open <path>: ...").
Error readWholeFile(const std::string& path, std::string& out);

// Creates dir and its missing parents with mode 0700; an existing directory keeps its mode.
Error makeDirs(const std::string& dir);

// The directory part of path: "." when it has none, "/" for a file in the root.
std::string dirName(const std::string& path);

enum class Existing { Replace, Keep };

// Writes content to a temporary file beside path, gives it `mode`, syncs it and moves it to
// path. With Existing::Keep an existing path is never touched: the error then has errno
// EEXIST.
Error writeFileAtomic(const std::string& path, const std::string& content, mode_t mode, Existing existing);

}  // namespace quarvel

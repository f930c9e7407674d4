// Checks of a run's files made before any work: what would fail or destroy
// the input only once the output is written is refused up front.
#pragma once

#include "lumisect/options.h"

#include <string>

namespace lumisect::host {

// Where `path` leads once the links and ".." of its folder are resolved as
// the system resolves them, and a link in its own name followed: an
// absolute path, whether or not the file exists. Empty when its folder does
// not exist.
std::string ResolvedPath(const std::string& path);

// True when `a` and `b` name one file: one device and inode (./x, a link, a
// hard link, a bind mount), or one resolved path (which also holds for a
// file that does not exist yet, or a mount that numbers its files anew on
// every look-up). Standard streams ("-") and empty names are no file.
bool SameFile(const std::string& a, const std::string& b);

// Refuses an output or preview that is the input or the other (exit status
// 2), and one that cannot be written where it is named (a directory, a name
// longer than its folder takes).
void CheckRunFiles(const Command& c);

} // namespace lumisect::host

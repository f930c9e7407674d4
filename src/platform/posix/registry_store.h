// Where the native registry lives: the file named by LUMISECT_REGISTRY, else
// ${XDG_CONFIG_HOME:-$HOME/.config}/lumisect/registry.reg.
//
// Every call reads the file afresh. Every change is made under an exclusive
// lock on "<file>.lock", on a fresh read, and written to a temporary file in
// the same folder that is flushed to disk and renamed over the old one, so the
// file always holds either the old or the new content, and processes writing
// at once lose nothing. A file that cannot be parsed is never written: calls
// then answer ERROR_BADDB.
#pragma once

#include <string>

namespace lumisect::registry {

// Empty when neither variable nor a home folder names a place.
std::string StoreFilePath();

} // namespace lumisect::registry

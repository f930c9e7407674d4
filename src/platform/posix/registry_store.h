// Where the native registry lives: the file named by LUMISECT_REGISTRY, else
// ${XDG_CONFIG_HOME:-$HOME/.config}/lumisect/registry.reg.
//
// Every call reads the file afresh. Every change is made under an exclusive
// lock on "<file>.lock", on a fresh read, and written to a temporary file in
// the same folder that is flushed to disk and renamed over the old one, so the
// file always holds either the old or the new content, and processes writing
// at once lose nothing. A file that cannot be parsed is never written: calls
// then answer ERROR_BADDB. A file keeps the form it was found in (the 8-bit
// form, or the registry editor's UTF-16LE); a change that would put a name
// into a UTF-16 file that is not valid UTF-8, and so has no spelling there,
// answers ERROR_NO_UNICODE_TRANSLATION and leaves the file as it was.
#pragma once

#include <string>

namespace lumisect::registry {

// Empty when neither variable nor a home folder names a place.
std::string StoreFilePath();

// Why changes cannot land in the store, for a message ("<file> cannot be
// parsed (line 1: not a registry file) and was left unchanged"); empty when
// the file reads and parses and its folder can be written.
std::string StoreProblem();

} // namespace lumisect::registry

// Where the native registry lives: the file named by LUMISECT_REGISTRY, else
// ${XDG_CONFIG_HOME:-$HOME/.config}/lumisect/registry.reg.
//
// A call through a predefined root (HKEY_CURRENT_USER and the like) reads the
// file afresh; an open key reads the file as it found it at its first read,
// until this process commits, so that the values read through one key come
// from one version of the file. A change made through an open key is
// checked at once and seen at once by every handle of this store in the
// process, and is committed when that key is closed (RegCloseKey) or flushed
// (RegFlushKey): all the changes made through the key, with every change the
// process made before them, go to the file as one replacement, so a process
// killed at any moment leaves all of them or none. A change through a
// predefined root, which is never closed, is committed at once. A process
// that ends normally, or unloads the module, with keys still open commits
// what they hold; one that is killed loses it. A commit that the file cannot
// take fails the close or flush with ERROR_REGISTRY_IO_FAILED and is dropped
// from the process's view too.
//
// A commit is made under an exclusive lock on "<file>.lock": the changes are
// made again, in order, on a fresh read (a write that changed nothing when it
// was made still counts, as the later one; a change that no longer applies,
// to a key another process deleted, is passed over), and the result is
// written to a temporary file in the same folder that is flushed to disk and
// renamed over the old one, so the file always holds either the old or the
// new content, and processes writing at once lose nothing. The lock file
// holds the number of commits made. A file that cannot be parsed is never
// written: calls then answer ERROR_BADDB. A file keeps the form it was found
// in (the 8-bit form, or the registry editor's UTF-16LE); a change that would
// put a name into a UTF-16 file that is not valid UTF-8, and so has no
// spelling there, answers ERROR_NO_UNICODE_TRANSLATION and leaves the file as
// it was.
#pragma once

#include <cstdint>
#include <string>

namespace lumisect::registry {

// Empty when neither variable nor a home folder names a place.
std::string StoreFilePath();

// Why changes cannot land in the store, for a message ("<file> cannot be
// parsed (line 1: not a registry file) and was left unchanged"); empty when
// the file reads and parses and its folder can be written.
std::string StoreProblem();

// As StoreProblem, and also whether the folder takes a file of the store's
// size now: "<file> cannot be written (No space left on device) and was left
// unchanged". For a change that did not land; it makes and removes a file.
std::string StoreWriteProblem();

// How many commits the store's file has had, as its lock file counts them
// (0 before the first): a change of the count tells that some writer
// committed in between.
std::uint64_t StoreCommits();

} // namespace lumisect::registry

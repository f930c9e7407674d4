// What the FFmpeg libraries log. A successful run shows none of it unless
// asked for: an encoder's first failed open before the retry, a decoder's
// chatter about a stream cut mid-way and the like only worry a user. Their
// errors are held instead, so that a failed run can still show the lines
// that explain it.
#pragma once

#include <cstdarg>
#include <string>
#include <vector>

namespace lumisect::host {

// 0: errors held, nothing shown; 1: warnings and errors shown as they come;
// 2: information too; 3: verbose; 4 or more: debugging.
void InstallLibraryLog(int verbosity);

// The library's level for a verbosity (AV_LOG_ERROR for 0).
int LibraryLogLevel(int verbosity);

// The log callback, for a callback of our own that passes on what it does
// not take for itself. Before InstallLibraryLog it is FFmpeg's default.
void LibraryLog(void* avcl, int level, const char* format, va_list args);

// The errors held since the last call, oldest first, and no longer held.
std::vector<std::string> TakeHeldLibraryLines();

// While one lives, the errors and warnings logged on any thread are its own,
// neither held nor (below verbosity 1) shown: a caller that fails puts them
// in its message.
class LibraryLogCapture {
public:
    LibraryLogCapture();
    ~LibraryLogCapture();
    LibraryLogCapture(const LibraryLogCapture&) = delete;
    LibraryLogCapture& operator=(const LibraryLogCapture&) = delete;

    // The captured lines, without their library prefix, joined with "; ".
    std::string Text() const;
    // Whether one is an error (or a warning that says it is one).
    bool HasErrors() const;
    void Clear();

private:
    friend void LibraryLog(void*, int, const char*, va_list);
    LibraryLogCapture* m_previous = nullptr;
    std::vector<std::string> m_lines;
    bool m_errors = false;
};

} // namespace lumisect::host

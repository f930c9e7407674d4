// The atomic output file: it appears under its name complete, or not at all.
#pragma once

#include <cstddef>
#include <string>

namespace lumisect::host {

// Writes to a file without a name in the folder of `path` (O_TMPFILE) and,
// on Commit(), names it under an unpredictable temporary name and renames
// that over `path`; a run that ends otherwise leaves nothing. Where the file
// system has no unnamed files: a new file of an unpredictable name, created
// exclusively. Either is locked from the start until it has its final name;
// a run killed while the file has a temporary name leaves it unlocked, and
// the partial files of earlier runs that nobody locks are removed first, on
// every file system. A link to a file has its target
// replaced. A pipe or a device is written directly. Throws ToolError for a
// directory or a file that cannot be made.
class PendingFile {
public:
    explicit PendingFile(std::string path);
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    ~PendingFile();
    // Open for writing until Commit().
    int Fd() const { return m_fd; }
    const std::string& FinalPath() const { return m_final; }
    // Closes the file, reporting a failed write, and moves it into place.
    void Commit();

    // For tests: behave as on a file system without unnamed files.
    static bool s_noUnnamedFiles;

private:
    void OpenDirect();
    bool OpenUnnamed();
    void OpenNamed();

    std::string m_final;
    std::string m_target; // m_final, or the file a link there names
    std::string m_dir;    // of m_target, with its slash; empty for the current one
    std::string m_base;
    std::string m_temp;        // the temporary name, once there is one
    std::size_t m_nameMax = 0; // the longest name m_dir takes
    int m_fd = -1;
    bool m_direct = false;
    bool m_done = false;
};

// Refuses, as PendingFile(path) would, an output that cannot be written
// (a directory, a name or path longer than its folder or the system takes),
// without creating anything: for checks before any work. Throws ToolError.
void CheckOutputPath(const std::string& path);

// Where a chain of links that ends in nothing leads, as the shell's
// redirection would create it; `path` itself when it is no link; empty for a
// loop or an unreadable link.
std::string DanglingLinkTarget(const std::string& path);

// Removes the ".NAME.partial-XXXXXX" files (NAME the output's, cut where it
// is long) in `dir` (empty: the current folder) that are this user's and
// that no running writer holds locked.
void RemoveStalePartialFiles(const std::string& dir);

} // namespace lumisect::host

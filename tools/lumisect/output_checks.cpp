#include "lumisect/output_checks.h"

#include "host/errors.h"
#include "lumisect/pending_file.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>

namespace lumisect::host {

namespace {

std::string RealPath(const std::string& path) {
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr),
                                                           &std::free);
    return real ? std::string(real.get()) : std::string();
}

} // namespace

std::string ResolvedPath(const std::string& path) {
    if (path.empty())
        return "";
    // A file that exists, or a link to one: the system's own answer.
    std::string real = RealPath(path);
    if (!real.empty())
        return real;
    // A link to nothing leads where the file would be made.
    const std::string target = DanglingLinkTarget(path);
    if (target.empty())
        return "";
    // The folder is resolved before ".." climbs out of it, as the system does,
    // so "link/../x" is x beside the link's target, not beside the link.
    const std::size_t slash = target.rfind('/');
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        return "";
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : target.substr(0, slash);
    real = RealPath(folder);
    if (real.empty())
        return "";
    return real == "/" ? "/" + name : real + "/" + name;
}

bool SameFile(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty() || a == "-" || b == "-")
        return false;
    if (a == b)
        return true;
    struct stat sa {
    }, sb{};
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
        sa.st_ino == sb.st_ino)
        return true;
    const std::string ra = ResolvedPath(a);
    return !ra.empty() && ra == ResolvedPath(b);
}

void CheckRunFiles(const Command& c) {
    if (SameFile(c.output, c.input))
        throw ToolError("the output and the input are the same file " + c.input, kExitUsage);
    if (SameFile(c.preview, c.input))
        throw ToolError("the preview and the input are the same file " + c.input, kExitUsage);
    if (SameFile(c.preview, c.output))
        throw ToolError("the preview and the output are the same file " + c.output, kExitUsage);
    CheckOutputPath(c.output);
    CheckOutputPath(c.preview);
}

} // namespace lumisect::host

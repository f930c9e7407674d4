/*
 * Locates the effect module from a plug-in's own position and does the YUY2 and frame time
 * arithmetic. The directory found from a code address feeds the candidate list, which then goes to
 * the general module search.
 */
#include "host/plugin_support.h"

#include "host/module.h"

#include <dlfcn.h>

#include <system_error>

namespace lumisect::host {

std::filesystem::path DirectoryOf(const void* address) {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || !info.dli_fname)
        return {};
    std::error_code ec;
    // Resolves symbolic links, so a linked plug-in yields the directory of the real file.
    const std::filesystem::path file = std::filesystem::canonical(info.dli_fname, ec);
    return ec ? std::filesystem::path() : file.parent_path();
}

std::vector<std::filesystem::path> ModuleCandidates(const std::filesystem::path& pluginDir,
                                                    const std::string& toLibDir) {
    constexpr const char* kModule = "liblumisect.so";
    std::vector<std::filesystem::path> out;
    // Without a directory the candidates would be relative to the current one, so none are given.
    if (pluginDir.empty())
        return out;
    if (!toLibDir.empty())
        out.push_back((pluginDir / toLibDir / kModule).lexically_normal());
    out.push_back(pluginDir / kModule);
    return out;
}

std::string FindPluginModule(const std::string& explicitPath,
                             const std::filesystem::path& pluginDir, const std::string& toLibDir,
                             const std::string& what, const std::string& how) {
    const std::vector<std::filesystem::path> candidates = ModuleCandidates(pluginDir, toLibDir);
    // Gathered before the search because the error text has to name the places.
    std::string looked;
    for (const std::filesystem::path& candidate : candidates)
        looked += (looked.empty() ? "" : ", ") + candidate.string();
    return FindModule(
        explicitPath, candidates,
        what + " (looked at " + (looked.empty() ? std::string("no place") : looked) + ")", how);
}

std::size_t Yuy2LineBytes(std::int32_t width) {
    if (width <= 0)
        return 0;
    // Rounds up to whole pairs: width 5 gives 6 / 2 * 4 = 12 bytes.
    return (static_cast<std::size_t>(width) + 1) / 2 * 4;
}

std::int64_t FrameDuration(std::int32_t num, std::int32_t den) {
    if (num <= 0 || den <= 0)
        return 0;
    // Truncates: 30000/1001 gives 333666. The 64-bit product cannot overflow with 32-bit rates.
    return static_cast<std::int64_t>(10'000'000) * den / num;
}

} // namespace lumisect::host

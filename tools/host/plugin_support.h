// What every plug-in host (the GStreamer element, the MLT filter) needs
// beside the effect session: where the module is relative to the plug-in,
// and the arithmetic of YUY2 lines and frame times.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace lumisect::host {

// The directory of the shared object that holds `address` (a function of
// the plug-in); empty when unknown.
std::filesystem::path DirectoryOf(const void* address);

// Where the module may be, in order, for a plug-in in `pluginDir`: the
// library directory as installed (`toLibDir`, relative to the plug-in's
// directory), then beside the plug-in.
std::vector<std::filesystem::path> ModuleCandidates(const std::filesystem::path& pluginDir,
                                                    const std::string& toLibDir);

// FindModule for a plug-in in `pluginDir`, whose messages name the places
// it looked at (`what` says whose directory they are relative to).
std::string FindPluginModule(const std::string& explicitPath,
                             const std::filesystem::path& pluginDir, const std::string& toLibDir,
                             const std::string& what, const std::string& how);

// Bytes of picture in one YUY2 line: whole pixel pairs.
std::size_t Yuy2LineBytes(std::int32_t width);

// One frame's duration in 100 ns units for a rate num/den; 0 when unknown.
std::int64_t FrameDuration(std::int32_t num, std::int32_t den);

} // namespace lumisect::host

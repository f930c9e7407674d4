// The program's side of the media plug-in: the functions the pipeline calls,
// forwarded to liblumisect_media.so, which is loaded on the first call.
#include "host/errors.h"
#include "host/module.h"
#include "lumisect/media_functions.h"
#include "lumisect/preview.h"

#include <dlfcn.h>
#include <system_error>

namespace lumisect::host {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPluginName = "liblumisect_media.so";

// The first candidate that is a regular file wins, so a plug-in beside the program goes ahead of
// an installed one. For a program in /usr/bin the last two places are /usr/lib/lumisect and
// /usr/lib64/lumisect. An unknown program directory goes straight to the error.
fs::path FindPlugin() {
    const fs::path dir = ExecutableDir();
    if (!dir.empty()) {
        // build/<preset>/tools/ holds both; installed, <prefix>/<libdir>/lumisect/.
        for (const fs::path& candidate :
             {dir / kPluginName, InstalledLibDir() / "lumisect" / kPluginName,
              dir.parent_path() / "lib" / "lumisect" / kPluginName,
              dir.parent_path() / "lib64" / "lumisect" / kPluginName}) {
            std::error_code ec;
            // With an error code given, a place that cannot be examined counts as not found
            // instead of throwing.
            if (fs::is_regular_file(candidate, ec))
                return candidate;
        }
    }
    throw ToolError(std::string("cannot find ") + kPluginName +
                    " beside the program; it is needed for video other than raw YUY2 and for "
                    "--preview");
}

// RTLD_NOW makes a missing symbol fail here and not in the middle of a run; RTLD_LOCAL keeps the
// plug-in's symbols out of later lookups.
const MediaFunctions* Load() {
    const fs::path path = FindPlugin();
    // Stays loaded: sources and sinks it made live until the program ends.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        throw ToolError("cannot load " + path.string() + ": " + (why ? why : "unknown"));
    }
    using EntryFn = const MediaFunctions* (*)();
    const auto entry = reinterpret_cast<EntryFn>(dlsym(handle, "lumisect_media_functions"));
    const MediaFunctions* functions = entry ? entry() : nullptr;
    // The version is compared before any function in the table is used. The functions pass C++
    // strings, unique_ptrs and structures, so both sides must agree on their layout. A library
    // without the entry point gets the same message.
    if (!functions || functions->version != kMediaFunctionsVersion)
        throw ToolError(path.string() + " does not belong to this version of the program");
    return functions;
}

// The static is initialized once, even when several threads arrive together. If Load throws it
// stays uninitialized, and the next call tries again.
const MediaFunctions& Media() {
    static const MediaFunctions* functions = Load();
    return *functions;
}

} // namespace

// The source's code lives in the plug-in, so its destructor does too; it can run at any later time
// because the library is never unloaded.
std::unique_ptr<VideoSource> OpenMediaSource(const std::string& path, double startSeconds,
                                             bool conceal) {
    return Media().openSource(path, startSeconds, conceal);
}

std::unique_ptr<VideoSink> CreateMediaSink(const std::string& path, const std::string& codec,
                                           const std::string& container, const VideoFormat& format,
                                           const EncoderSettings& settings) {
    return Media().createSink(path, codec, container, format, settings);
}

void ConvertYuy2ToRgb(const std::uint8_t* yuy2, std::int32_t width, std::int32_t height,
                      std::uint8_t* rgb, std::int32_t rgbStride) {
    Media().yuy2ToRgb(yuy2, width, height, rgb, rgbStride);
}

// Nothing is caught here: what the job throws reaches the caller as it is.
std::int64_t RunMediaJob(const MediaJob& job, LumaEffect& effect) {
    return Media().runMediaJob(job, effect);
}

void WriteRgbPng(int fd, const std::string& shownName, const std::uint8_t* rgb, std::int32_t width,
                 std::int32_t height) {
    Media().writePng(fd, shownName, rgb, width, height);
}

} // namespace lumisect::host

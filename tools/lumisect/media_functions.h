// The tool's use of the container, codec and picture libraries, behind one
// table of functions. Those libraries take several times longer to load than
// a raw-to-raw run takes to start, so the program keeps them in a plug-in of
// its own, liblumisect_media.so, and loads it the first time a run needs one
// of these (media_loader.cpp). The tests link the functions directly.
#pragma once

#include "lumisect/remux.h"
#include "lumisect/video_io.h"

#include <cstdint>
#include <memory>
#include <string>

namespace lumisect::host {

// Changes whenever the table below does, so that a stale plug-in is refused.
constexpr std::uint32_t kMediaFunctionsVersion = 4;

struct MediaFunctions {
    std::uint32_t version;
    std::unique_ptr<VideoSource> (*openSource)(const std::string& path, double startSeconds,
                                               bool conceal);
    std::unique_ptr<VideoSink> (*createSink)(const std::string& path, const std::string& codec,
                                             const std::string& container,
                                             const VideoFormat& format,
                                             const EncoderSettings& settings);
    void (*yuy2ToRgb)(const std::uint8_t* yuy2, std::int32_t width, std::int32_t height,
                      std::uint8_t* rgb, std::int32_t rgbStride);
    void (*writePng)(int fd, const std::string& shownName, const std::uint8_t* rgb,
                     std::int32_t width, std::int32_t height);
    std::int64_t (*runMediaJob)(const MediaJob& job, LumaEffect& effect);
};

} // namespace lumisect::host

// The plug-in's one export.
extern "C" const lumisect::host::MediaFunctions* lumisect_media_functions();

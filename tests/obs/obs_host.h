// A small libobs host for the tests: OBS started headless (X11 over EGL,
// the OpenGL module), our plug-in loaded as OBS loads plug-ins, a private
// async source that shows on the main view and a capturing filter after
// ours that copies every frame it is handed.
#pragma once

#include <obs.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace lumisect::testing::obs {

using Bytes = std::vector<std::uint8_t>;

// One picture plane as bytes: `lines` lines `stride` apart, `bytes` of
// picture in each.
struct Plane {
    Bytes data;
    std::uint32_t stride = 0;
    std::uint32_t bytes = 0;
    std::uint32_t lines = 0;
};

struct Picture {
    video_format format = VIDEO_FORMAT_NONE;
    std::uint32_t width = 0, height = 0;
    std::vector<Plane> planes;
};

// The planes of `format` at width x height, picture bytes per line and lines.
std::vector<Plane> PlaneShapes(video_format format, std::uint32_t width, std::uint32_t height);

// A picture of random bytes, each line padded by `pad` bytes (random too).
Picture RandomPicture(video_format format, std::uint32_t width, std::uint32_t height,
                      std::uint32_t pad, std::uint32_t seed);

// Starts OBS once per program and loads the plug-in at `plugin` with its
// data folder. Throws std::runtime_error with the reason.
void StartObs(const std::string& plugin, const std::string& data);
void StopObs();

// Log lines OBS and the plug-in wrote since the program started.
std::vector<std::string> LogLines();

// A source with our filter (settings as given) and the capturing filter
// after it, shown on the main view for its life.
class FilteredSource {
public:
    explicit FilteredSource(obs_data_t* filterSettings, bool withFilter = true);
    FilteredSource(const FilteredSource&) = delete;
    FilteredSource& operator=(const FilteredSource&) = delete;
    ~FilteredSource();

    obs_source_t* Filter() const { return m_filter; }

    // Outputs the picture and waits until the capture has seen the frame;
    // returns what reached it (planes as the frame had them), or a picture
    // without planes after a time-out.
    Picture Push(const Picture& picture);

private:
    obs_source_t* m_source = nullptr;
    obs_source_t* m_filter = nullptr;
    obs_source_t* m_capture = nullptr;
    std::uint64_t m_time = 0;
};

} // namespace lumisect::testing::obs

// One filter graph as a host builds it: our source, the DMO Wrapper Filter
// around the registered effect, a Sample Grabber and a Null Renderer, run
// until the graph reports completion. Every frame that reaches the grabber
// is compared with the effect's arithmetic and its time stamps with what the
// source sent.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace lumisect::e2e {

struct GraphRun {
    std::int32_t width = 64;
    std::int32_t height = 16;
    std::uint32_t frames = 100;
    // Set through the effect's IMediaParams, reached through the wrapper.
    std::int32_t scale = 50;
    std::int32_t intensity = 65;
    // What the effect must start with (its stored settings), -1 for any.
    std::int32_t initialScale = -1;
    std::int32_t initialIntensity = -1;
    unsigned long timeoutMs = 120000;
};

struct GraphResult {
    std::vector<std::string> failures; // empty when every check held
    std::uint32_t received = 0;
    bool Ok() const { return failures.empty(); }
};

// Builds, runs and releases one graph on the calling thread, which must be
// in a single-threaded apartment (the effect's threading model). `whileBuilt`
// runs once the graph has run and before it is released.
GraphResult RunGraph(const GraphRun& run, const std::function<void()>& whileBuilt = {});

// A filter graph with nothing in it, made and released: what the system
// itself keeps of a graph.
void MakeAndReleaseEmptyGraph();

} // namespace lumisect::e2e

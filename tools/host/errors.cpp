/*
 * Turns a failing HRESULT into a ToolError; success codes such as S_FALSE pass, so
 * DmoStream::Transform tests for that one itself.
 */
#include "host/errors.h"

#include <cstdio>

namespace lumisect::host {

std::atomic<bool> g_interrupted{false};

std::string HresultText(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

void CheckHr(HRESULT hr, const std::string& what) {
    if (FAILED(hr))
        throw ToolError(what + " failed (" + HresultText(hr) + ")");
}

} // namespace lumisect::host

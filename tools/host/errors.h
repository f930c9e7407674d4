// The tool reports failures as one message and an exit status.
#pragma once

#include "platform/com.h"

#include <atomic>
#include <stdexcept>
#include <string>

namespace lumisect::host {

enum ExitCode : int {
    kExitOk = 0,
    kExitFailure = 1, // input, output, module or effect failed
    kExitUsage = 2,   // bad command line
    kExitInterrupted = 130,
};

class ToolError : public std::runtime_error {
public:
    explicit ToolError(const std::string& message, int exitCode = kExitFailure)
        : std::runtime_error(message), m_exitCode(exitCode) {}
    int ExitCode() const { return m_exitCode; }

private:
    int m_exitCode;
};

// Set by the signal handler; the frame loop and blocking reads stop on it.
extern std::atomic<bool> g_interrupted;

// "0x80040205" for messages.
std::string HresultText(HRESULT hr);

// Throws ToolError("<what> failed (0x...)") for a failing HRESULT.
void CheckHr(HRESULT hr, const std::string& what);

} // namespace lumisect::host

#include "host/errors.h"
#include "lumisect/library_log.h"
#include "lumisect/options.h"
#include "lumisect/pipeline.h"

#include <csignal>
#include <cstdio>
#include <signal.h>

extern "C" {
#include <libavutil/log.h>
}

namespace {

volatile std::sig_atomic_t g_signal = 0;

void OnSignal(int signal) {
    g_signal = signal;
    lumisect::host::g_interrupted.store(true);
}

// 128 plus the signal, as shells report a program the signal ended.
int InterruptedStatus() {
    return g_signal == SIGTERM ? 128 + SIGTERM : lumisect::host::kExitInterrupted;
}

} // namespace

int main(int argc, char** argv) {
    using namespace lumisect::host;
    // Until the command line says otherwise, only the libraries' errors.
    av_log_set_level(AV_LOG_ERROR);
    // No SA_RESTART: a read blocked on a pipe returns, and the tool cleans up.
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN); // a closed pipe shows up as a write error
    // The libraries' errors that explain a failure come before the tool's own line.
    const auto explain = [] {
        for (const std::string& line : TakeHeldLibraryLines())
            std::fprintf(stderr, "%s\n", line.c_str());
    };
    try {
        const Command command = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
        InstallLibraryLog(command.verbosity);
        return Execute(command, stdout, stderr);
    } catch (const ToolError& e) {
        explain();
        std::fprintf(stderr, "lumisect: %s\n", e.what());
        return e.ExitCode() == kExitInterrupted ? InterruptedStatus() : e.ExitCode();
    } catch (const std::exception& e) {
        explain();
        std::fprintf(stderr, "lumisect: %s\n", e.what());
        return kExitFailure;
    }
}

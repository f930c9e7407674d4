// A host program of our own, built for each bitness, that uses the DLL the
// way media hosts do: registered with regsvr32, found by DMOEnum, and run
// inside real filter graphs through the DMO Wrapper Filter.
//
//   graph_host graph DLL        register, stream through two graphs, unregister
#include "effect/guids.h"
#include "graph_run.h"
#include "host_support.h"

#include <cstdio>
#include <string>

namespace lumisect::e2e {
namespace {

const char* const kBitness = sizeof(void*) == 8 ? "64-bit" : "32-bit";

std::string RootFor(const char* what) {
    return std::string("Software\\LumisectTest\\") + what + "-" +
           std::to_string(GetCurrentProcessId());
}

bool CheckGraph(const GraphResult& result, const std::string& what) {
    for (const std::string& failure : result.failures)
        std::printf("      %s\n", failure.c_str());
    return Check(result.Ok(), what + " (" + std::to_string(result.received) + " frames)");
}

// A single-threaded apartment for the calling thread, as the effect's
// threading model asks of the threads that create it.
class Apartment {
public:
    Apartment() { m_hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
    ~Apartment() {
        if (SUCCEEDED(m_hr))
            CoUninitialize();
    }

private:
    HRESULT m_hr;
};

// ---- graph ----

int GraphCommand(const std::string& dll) {
    RegistrationTurn turn(RootFor("graph"));
    Apartment apartment;
    Check(Register(dll), std::string(kBitness) + " regsvr32 registers " + dll);
    Check(FoundByCategory(), "DMOEnum finds the effect among the video effects");

    GraphRun first;
    first.frames = 120;
    CheckGraph(RunGraph(first), "64x16 frames, Scale 50, Intensity 65, through the graph");

    // The effect of the first graph stored its values when it was released:
    // the next one starts from them. A line of 204 bytes is no whole number
    // of 8-byte steps.
    GraphRun second;
    second.width = 102;
    second.height = 9;
    second.frames = 40;
    second.initialScale = first.scale;
    second.initialIntensity = first.intensity;
    second.scale = 33;
    second.intensity = 100;
    CheckGraph(RunGraph(second), "102x9 frames, Scale 33, Intensity 100, from the stored values");

    CoFreeUnusedLibraries();
    Check(Unregister(dll), "regsvr32 /u unregisters it");
    Check(!FoundByCategory(), "DMOEnum no longer finds it");
    return Failures() ? 1 : 0;
}

int Usage() {
    std::fprintf(stderr, "usage: graph_host graph DLL\n");
    return 2;
}

int Main(int argc, char** argv) {
    if (argc < 3)
        return Usage();
    const std::string command = argv[1];
    const std::string dll = argv[2];
    if (command == "graph" && argc == 3)
        return GraphCommand(dll);
    return Usage();
}

} // namespace
} // namespace lumisect::e2e

int main(int argc, char** argv) {
    return lumisect::e2e::Main(argc, argv);
}

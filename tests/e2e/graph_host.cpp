// A host program of our own, built for each bitness, that uses the DLL the
// way media hosts do: registered with regsvr32, found by DMOEnum, and run
// inside real filter graphs through the DMO Wrapper Filter.
//
//   graph_host graph DLL        register, stream through two graphs, unregister
//   graph_host load DLL [--graphs N] [--rounds R] [--frames F] [--inject-leak]
//                               several graphs at once on several threads;
//                               handles, memory and DllCanUnloadNow afterwards
//   graph_host installed DLL SCALE INTENSITY
//                               the effect as a package installed it (no
//                               registration here): seen and streamed through
//   graph_host cross OTHER_HOST DLL OTHER_DLL
//                               this host and one of the other bitness, each
//                               with its DLL: who sees which registration,
//                               and the settings both share
//
// Steps that `cross` runs in either host (they do not take the turn):
//   register DLL | unregister DLL | forget DLL (unregister, quietly)
//   visible DLL yes|no
//   store SCALE INTENSITY | expect SCALE INTENSITY
#include "effect/guids.h"
#include "graph_run.h"
#include "host_support.h"
#include "params/plugin_interfaces.h"
#include "process_usage.h"
#include "support/transform_enumeration.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace lumisect::e2e {
namespace {

const char* const kBitness = sizeof(void*) == 8 ? "64-bit" : "32-bit";
const char* const kTypeLibKind = sizeof(void*) == 8 ? "win64" : "win32";
const std::string kClassKey = "CLSID\\{CD5E2918-D0B6-4b12-9C35-CF8B64FCD137}";
const std::string kTypeLibKey = "TypeLib\\{6211078C-CBB9-4DE8-A20E-7633EA68E547}\\1.0";

std::string RootFor(const char* what) {
    return std::string("Software\\LumisectTest\\") + what + "-" +
           std::to_string(GetCurrentProcessId());
}

std::string Hex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
    return text;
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

// ---- load ----

struct LoadOptions {
    int graphs = 4;
    int rounds = 2;
    std::uint32_t frames = 1000;
    bool injectLeak = false;
};

using CanUnloadFn = HRESULT(STDAPICALLTYPE*)();

HRESULT ModuleCanUnloadNow(const std::string& dll) {
    const HMODULE module = GetModuleHandleA(FullPath(dll).c_str());
    if (!module)
        return E_UNEXPECTED; // never loaded, or already unloaded
    const auto canUnload = reinterpret_cast<CanUnloadFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, "DllCanUnloadNow")));
    return canUnload ? canUnload() : E_NOINTERFACE;
}

// `graphs` graphs at once, each on a thread of its own.
void RunRound(const GraphRun& run, int graphs, std::vector<GraphResult>* results) {
    const size_t first = results->size();
    results->resize(first + static_cast<size_t>(graphs));
    std::vector<std::thread> threads;
    for (int g = 0; g < graphs; ++g)
        threads.emplace_back([&run, results, slot = first + static_cast<size_t>(g)] {
            Apartment threadApartment;
            (*results)[slot] = RunGraph(run);
        });
    for (std::thread& thread : threads)
        thread.join();
}

int LoadCommand(const std::string& dll, const LoadOptions& options) {
    RegistrationTurn turn(RootFor("load"));
    Apartment apartment;
    if (!Check(Register(dll), std::string(kBitness) + " regsvr32 registers " + dll))
        return 1;

    GraphRun run;
    run.frames = options.frames;
    HRESULT whileAlive = E_PENDING;
    CheckGraph(RunGraph(run, [&] { whileAlive = ModuleCanUnloadNow(dll); }), "the first graph");
    Check(whileAlive == S_FALSE,
          "DllCanUnloadNow says S_FALSE while a graph holds the effect (" + Hex(whileAlive) + ")");
    // The first round loads and grows whatever graphs on several threads
    // need; what the process holds after it is the level that later rounds
    // must come back to.
    std::vector<GraphResult> results;
    RunRound(run, options.graphs, &results);
    const ProcessUsage before = CurrentProcessUsage();
    Check(before.handles > 0 && before.committedBytes > 0,
          "the system tells the process's handles and committed memory");
    // What the system itself keeps of every filter graph made and released
    // (Wine 8 keeps an event handle), measured with as many empty graphs:
    // only what the effect's graphs keep beyond it counts.
    const int total = options.graphs * options.rounds;
    for (int i = 0; i < total; ++i)
        MakeAndReleaseEmptyGraph();
    const ProcessUsage control = CurrentProcessUsage();

    std::vector<HANDLE> leaked;
    for (int round = 0; round < options.rounds; ++round) {
        RunRound(run, options.graphs, &results);
        if (options.injectLeak)
            for (int g = 0; g < options.graphs; ++g) {
                leaked.push_back(CreateEventA(nullptr, TRUE, FALSE, nullptr));
                void* block =
                    VirtualAlloc(nullptr, 4 << 20, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
                if (block)
                    std::memset(block, 1, 4 << 20);
            }
    }
    int passed = 0;
    for (const GraphResult& result : results) {
        for (const std::string& failure : result.failures)
            std::printf("      %s\n", failure.c_str());
        passed += result.Ok();
    }
    Check(passed == static_cast<int>(results.size()),
          std::to_string(passed) + " of " + std::to_string(results.size()) + " graphs, " +
              std::to_string(options.graphs) + " at a time on threads of their own, streamed " +
              std::to_string(options.frames) + " frames each");

    const HRESULT canUnload = ModuleCanUnloadNow(dll);
    Check(canUnload == S_OK,
          "DllCanUnloadNow says S_OK once every graph is released (" + Hex(canUnload) + ")");

    const ProcessUsage after = CurrentProcessUsage();
    // Room for what the system keeps on its own now and then (a cached
    // thread, a grown heap); a leak per graph or per frame is beyond it.
    constexpr std::int64_t kHandleMargin = 2;
    constexpr std::int64_t kMemoryMargin = 4 << 20;
    const std::int64_t systemHandles = control.handles - before.handles;
    const bool handlesBack = after.handles - control.handles <= systemHandles + kHandleMargin;
    const bool memoryBack = after.committedBytes <= before.committedBytes + kMemoryMargin;
    std::printf("      handles %lld, %lld after %d empty graphs, %lld after as many of ours; "
                "committed %lld, %lld KiB after ours\n",
                static_cast<long long>(before.handles), static_cast<long long>(control.handles),
                total, static_cast<long long>(after.handles),
                static_cast<long long>(before.committedBytes / 1024),
                static_cast<long long>(after.committedBytes / 1024));
    if (options.injectLeak) {
        // The measurement itself on trial: the leak must show.
        Check(!handlesBack, "the leaked handles show");
        Check(!memoryBack, "the leaked memory shows");
        for (HANDLE handle : leaked)
            CloseHandle(handle);
    } else {
        Check(handlesBack, "the handles are back where they were after the first round");
        Check(memoryBack, "the committed memory is back where it was after the first round");
    }

    Check(Unregister(dll), "regsvr32 /u unregisters it");
    return Failures() ? 1 : 0;
}

// ---- steps of cross ----

// Who sees the effect: this bitness's registration of `dll` is there (or
// not) in the DMO registry, the class keys and the type library keys.
int VisibleStep(const std::string& dll, bool expected) {
    Apartment apartment;
    const std::string prefix = std::string(kBitness) + " host: ";
    const std::string path = FullPath(dll);
    Check(FoundByCategory() == expected,
          prefix + "DMOEnum " + (expected ? "lists" : "does not list") + " the effect");
    IUnknown* effect = nullptr;
    const HRESULT created =
        CoCreateInstance(ids::CLSID_Lumisect, nullptr, CLSCTX_INPROC_SERVER, ids::IID_IMediaObject,
                         reinterpret_cast<void**>(&effect));
    if (effect)
        effect->Release();
    Check(expected ? created == S_OK : created == REGDB_E_CLASSNOTREG,
          prefix + "CoCreateInstance gives " + Hex(created));
    const std::string server = ReadText(HKEY_CLASSES_ROOT, kClassKey + "\\InprocServer32");
    Check(expected ? _stricmp(server.c_str(), path.c_str()) == 0 : server == "<missing>",
          prefix + "InprocServer32 is " + server);
    const std::string library = ReadText(HKEY_CLASSES_ROOT, kTypeLibKey + "\\0\\" + kTypeLibKind);
    Check(expected ? _stricmp(library.c_str(), path.c_str()) == 0 : library == "<missing>",
          prefix + "type library entry 0\\" + kTypeLibKind + " is " + library);
    // The Media Foundation transform follows the same registry view.
    Check(testing::TransformEnumerated(nullptr) == expected,
          prefix + "MFTEnumEx " + (expected ? "lists" : "does not list") + " the transform");
    IMFTransform* transform = nullptr;
    const HRESULT made = CoCreateInstance(CLSID_LumisectTransform, nullptr, CLSCTX_INPROC_SERVER,
                                          IID_IMFTransform, reinterpret_cast<void**>(&transform));
    if (transform)
        transform->Release();
    Check(expected ? made == S_OK : made == REGDB_E_CLASSNOTREG,
          prefix + "CoCreateInstance of the transform gives " + Hex(made));
    if (expected) {
        ITypeLib* loaded = nullptr;
        const HRESULT hr = LoadRegTypeLib(ids::LIBID_ILumisectLib, 1, 0, 0, &loaded);
        if (loaded)
            loaded->Release();
        Check(hr == S_OK, prefix + "LoadRegTypeLib finds the type library");
    }
    CoFreeUnusedLibraries();
    return Failures() ? 1 : 0;
}

// Creates the effect and stores (releases it with) or expects the values.
int SettingsStep(bool store, long scale, long intensity) {
    Apartment apartment;
    ILumisect* effect = nullptr;
    const HRESULT hr = CoCreateInstance(ids::CLSID_Lumisect, nullptr, CLSCTX_INPROC_SERVER,
                                        ids::IID_ILumisect, reinterpret_cast<void**>(&effect));
    if (!Check(hr == S_OK && effect, std::string(kBitness) + " host creates the effect"))
        return 1;
    if (store) {
        effect->put_scale(scale);
        effect->put_Intensity(intensity);
    } else {
        LONG seenScale = -1, seenIntensity = -1;
        effect->get_scale(&seenScale);
        effect->get_Intensity(&seenIntensity);
        Check(seenScale == scale && seenIntensity == intensity,
              std::string(kBitness) + " host starts with Scale " + std::to_string(seenScale) +
                  " and Intensity " + std::to_string(seenIntensity));
    }
    effect->Release();
    CoFreeUnusedLibraries();
    return Failures() ? 1 : 0;
}

// ---- installed ----

// The effect as an installer left it, with no registration of this host's:
// every view of it is there, and a graph streams frames through it. The
// effect stores the values it ends with for the user.
int InstalledCommand(const std::string& dll, long scale, long intensity) {
    if (VisibleStep(dll, true) != 0)
        return 1;
    Apartment apartment;
    GraphRun run;
    run.frames = 10;
    run.scale = static_cast<std::int32_t>(scale);
    run.intensity = static_cast<std::int32_t>(intensity);
    CheckGraph(RunGraph(run), std::string(kBitness) + " host streams through the installed effect");
    CoFreeUnusedLibraries();
    return Failures() ? 1 : 0;
}

// ---- cross ----

int CrossCommand(const std::string& otherHost, const std::string& dll,
                 const std::string& otherDll) {
    RegistrationTurn turn(RootFor("cross"));
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    const std::string mine = std::string("\"") + self + "\" ";
    const std::string other = "\"" + otherHost + "\" ";
    const std::string myDll = " \"" + dll + "\"";
    const std::string theirDll = " \"" + otherDll + "\"";
    const auto step = [](const std::string& command, const std::string& what) {
        return Check(RunCommand(command) == 0, what);
    };
    const std::string me = kBitness;
    const std::string them = sizeof(void*) == 8 ? "32-bit" : "64-bit";

    // A clean start; either may be left from an interrupted run.
    RunCommand(mine + "forget" + myDll);
    RunCommand(other + "forget" + theirDll);

    step(other + "register" + theirDll, them + " DLL registered alone");
    step(mine + "visible" + myDll + " no", me + " host does not see it");
    step(other + "visible" + theirDll + " yes", them + " host sees it");
    step(other + "unregister" + theirDll, them + " DLL unregistered");

    step(mine + "register" + myDll, me + " DLL registered alone");
    step(other + "visible" + theirDll + " no", them + " host does not see it");
    step(mine + "visible" + myDll + " yes", me + " host sees it");

    step(other + "register" + theirDll, "both registered");
    step(mine + "visible" + myDll + " yes", me + " host sees its own");
    step(other + "visible" + theirDll + " yes", them + " host sees its own");
    step(mine + "unregister" + myDll, me + " DLL unregistered");
    step(other + "visible" + theirDll + " yes",
         them + " host still sees its own, type library included");
    step(mine + "visible" + myDll + " no", me + " host sees none");

    step(mine + "register" + myDll, me + " DLL registered again");
    step(other + "unregister" + theirDll, them + " DLL unregistered");
    step(mine + "visible" + myDll + " yes", me + " host still sees its own, type library included");
    step(other + "visible" + theirDll + " no", them + " host sees none");

    // Both DLLs keep their settings under the same per-user key.
    step(other + "register" + theirDll, "both registered");
    step(mine + "store 37 60", me + " host stores Scale 37, Intensity 60");
    step(other + "expect 37 60", them + " host starts with them");
    step(other + "store 81 20", them + " host stores Scale 81, Intensity 20");
    step(mine + "expect 81 20", me + " host starts with them");

    step(mine + "unregister" + myDll, me + " DLL unregistered");
    step(other + "unregister" + theirDll, them + " DLL unregistered");
    Check(!KeyExists(HKEY_CLASSES_ROOT, kTypeLibKey), "no type library entry is left");
    Check(!KeyExists(HKEY_CLASSES_ROOT,
                     "MediaFoundation\\Transforms\\5fcf2422-fcd1-4752-9e5b-efc8ef0b7875"),
          "no Media Foundation entry is left");
    return Failures() ? 1 : 0;
}

long Number(const char* text) {
    return std::strtol(text, nullptr, 10);
}

int Usage() {
    std::fprintf(stderr, "usage: graph_host graph DLL | load DLL [--graphs N] [--rounds R] "
                         "[--frames F] [--inject-leak] | installed DLL SCALE INTENSITY | "
                         "cross OTHER_HOST DLL OTHER_DLL\n");
    return 2;
}

int Main(int argc, char** argv) {
    if (argc < 3)
        return Usage();
    const std::string command = argv[1];
    const std::string dll = argv[2];
    if (command == "graph" && argc == 3)
        return GraphCommand(dll);
    if (command == "load") {
        LoadOptions options;
        for (int i = 3; i < argc; ++i) {
            const std::string option = argv[i];
            if (option == "--inject-leak")
                options.injectLeak = true;
            else if (i + 1 < argc && option == "--graphs")
                options.graphs = static_cast<int>(Number(argv[++i]));
            else if (i + 1 < argc && option == "--rounds")
                options.rounds = static_cast<int>(Number(argv[++i]));
            else if (i + 1 < argc && option == "--frames")
                options.frames = static_cast<std::uint32_t>(Number(argv[++i]));
            else
                return Usage();
        }
        if (options.graphs < 1 || options.rounds < 1 || options.frames < 1)
            return Usage();
        return LoadCommand(dll, options);
    }
    if (command == "installed" && argc == 5)
        return InstalledCommand(dll, Number(argv[3]), Number(argv[4]));
    if (command == "cross" && argc == 5)
        return CrossCommand(argv[2], argv[3], argv[4]);
    if (command == "register" && argc == 3)
        return Check(Register(dll), std::string(kBitness) + " regsvr32 registers " + dll) ? 0 : 1;
    if (command == "unregister" && argc == 3)
        return Check(Unregister(dll), std::string(kBitness) + " regsvr32 /u " + dll) ? 0 : 1;
    if (command == "forget" && argc == 3)
        return Unregister(dll) ? 0 : 1;
    if (command == "visible" && argc == 4)
        return VisibleStep(dll, std::strcmp(argv[3], "yes") == 0);
    if ((command == "store" || command == "expect") && argc == 4)
        return SettingsStep(command == "store", Number(argv[2]), Number(argv[3]));
    return Usage();
}

} // namespace
} // namespace lumisect::e2e

int main(int argc, char** argv) {
    return lumisect::e2e::Main(argc, argv);
}

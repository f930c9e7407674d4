// A host's round of class object and object, made and let go again, with one
// allocation failing at every point in turn, as a host whose operator new
// throws (or whose nothrow new gives null) sees it. Each failure must come
// back as E_OUTOFMEMORY, never as an exception, and leave no lock, handle or
// reference behind: the module can unload, the stored settings are as they
// were, and the next round works. The sweep runs in a child process under a
// time limit, because a lock left held makes the next round wait for good.
#include "params/plugin_interfaces.h"
#include "platform/library.h"
#include "server/module.h"
#include "support/alloc_failure.h"
#include "support/child_process.h"
#include "support/com_fixtures.h"
#include "support/memory_store.h"
#include "support/registry_helpers.h"
#include "support/test_platform.h"

#include <cstdio>
#include <functional>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace lumisect {
namespace {

using testing::Allocation;

constexpr DWORD kStoredScale = 37;
constexpr DWORD kStoredIntensity = 55;
constexpr int kMostAllocations = 20000; // far beyond one round's

struct Round {
    HRESULT hr = S_OK;
    bool reached = false; // the armed failure happened inside the round
};

// Class object, object (standalone, or aggregated in `outer`), both released.
// Nothing of the test's own allocates while the failure is armed.
Round RunRound(IUnknown* outer, Allocation kind, int n) {
    Round round;
    testing::ScopedAllocationFailure fail(n, kind);
    IClassFactory* factory = nullptr;
    round.hr = ModuleGetClassObject(ids::CLSID_Lumisect, ids::IID_IClassFactory,
                                    reinterpret_cast<void**>(&factory));
    if (round.hr == S_OK) {
        IUnknown* object = nullptr;
        round.hr =
            factory->CreateInstance(outer, ids::IID_IUnknown, reinterpret_cast<void**>(&object));
        if (round.hr == S_OK)
            object->Release();
        else if (object)
            round.hr = E_UNEXPECTED; // a failure that hands out an object
        factory->Release();
    }
    round.reached = !testing::AllocationFailurePending();
    return round;
}

// The settings as a fresh object loads them; false when it cannot be made.
bool LoadedSettings(LONG* scale, LONG* intensity) {
    IClassFactory* factory = nullptr;
    if (ModuleGetClassObject(ids::CLSID_Lumisect, ids::IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)) != S_OK)
        return false;
    ILumisect* effect = nullptr;
    const HRESULT hr =
        factory->CreateInstance(nullptr, ids::IID_ILumisect, reinterpret_cast<void**>(&effect));
    factory->Release();
    if (hr != S_OK)
        return false;
    effect->get_scale(scale);
    effect->get_Intensity(intensity);
    effect->Release();
    return true;
}

// A child ends without exit handlers, so the sanitizer build's leak check
// would never run for it: the sweeps ask for one themselves.
bool LeakedMemory() {
#if defined(__SANITIZE_ADDRESS__)
    return __lsan_do_recoverable_leak_check() != 0;
#else
    return false;
#endif
}

int Problem(const char* where, int n, const char* what, long detail = 0) {
    std::fprintf(stderr, "%s, allocation %d: %s (%#lx)\n", where, n, what,
                 static_cast<unsigned long>(detail));
    return 1;
}

// The child: 0 when every round passed, else 1 with the first problem on
// standard error.
int SweepCreation(const std::string& argument) {
    const Allocation kind = argument == "throwing" ? Allocation::Throwing : Allocation::Nothrow;
    ModuleMain(nullptr, MODULE_ATTACH, nullptr);
    const std::string path = testing::EffectKeyPath();
    testing::PutDword(HKEY_LOCAL_MACHINE, path, "Scale", kStoredScale);
    testing::PutDword(HKEY_LOCAL_MACHINE, path, "Intensity", kStoredIntensity);
    testing::OuterUnknown outer;
    LONG scale = 0, intensity = 0;
    if (!LoadedSettings(&scale, &intensity))
        return Problem("standalone form", 0, "no object even without a failure");
    // Whatever the first object opens for good (the store, a library) is open.
    const long handles = testing::sys::OpenHandleCount();
    for (IUnknown* form : {static_cast<IUnknown*>(nullptr), static_cast<IUnknown*>(&outer)}) {
        const char* name = form ? "aggregated form" : "standalone form";
        int failures = 0;
        bool finished = false;
        for (int n = 1; n <= kMostAllocations && !finished; ++n) {
            // Every round makes the user's key anew, copying the machine's.
            testing::DeleteKeyTree(HKEY_CURRENT_USER, path);
            Round round;
            try {
                round = RunRound(form, kind, n);
            } catch (...) {
                return Problem(name, n, "an exception left the module");
            }
            if (round.hr != S_OK && round.hr != E_OUTOFMEMORY)
                return Problem(name, n, "result", round.hr);
            failures += round.hr == E_OUTOFMEMORY;
            if (ModuleCanUnloadNow() != S_OK)
                return Problem(name, n, "the module is still locked", Module().lockCount);
            if (outer.refs != 1)
                return Problem(name, n, "references left on the outer object", outer.refs);
            if (!LoadedSettings(&scale, &intensity))
                return Problem(name, n, "the next object cannot be made");
            if (scale != LONG{kStoredScale} || intensity != LONG{kStoredIntensity})
                return Problem(name, n, "the stored settings changed", scale * 1000 + intensity);
            if (testing::sys::OpenHandleCount() != handles)
                return Problem(name, n, "handles left open", testing::sys::OpenHandleCount());
            finished = !round.reached;
        }
        if (!finished)
            return Problem(name, kMostAllocations, "the round never ran out of allocations");
        if (failures == 0)
            return Problem(name, 0, "no allocation of this kind failed a round");
    }
    ModuleMain(nullptr, MODULE_DETACH, nullptr);
    return LeakedMemory() ? Problem("the sweep", 0, "memory leaked") : 0;
}
const testing::ChildActionRegistrar g_sweepCreation("creation-sweep", SweepCreation);

#if !defined(_WIN32)
// Natively the loaded module shares this program's operator new, so the armed
// failures reach inside it and its exports are swept as a host calls them. A
// DLL carries its own runtime, out of this program's reach.
using CanUnloadFn = HRESULT (*)();
using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
using RegisterFn = HRESULT (*)();

struct Exports {
    CanUnloadFn canUnload;
    GetClassObjectFn getClassObject;
    RegisterFn registerServer;
    RegisterFn unregisterServer;
};

// One call of an export with the n-th throwing allocation failing.
template <typename Call> Round RunExport(int n, Call call) {
    Round round;
    testing::ScopedAllocationFailure fail(n, Allocation::Throwing);
    round.hr = call();
    round.reached = !testing::AllocationFailurePending();
    return round;
}

int SweepExports(const std::string&) {
    HMODULE module = LoadLibraryA(LUMISECT_MODULE_PATH);
    if (!module)
        return Problem("module", 0, "cannot be loaded");
    const Exports dll = {ProcAs<CanUnloadFn>(module, "DllCanUnloadNow"),
                         ProcAs<GetClassObjectFn>(module, "DllGetClassObject"),
                         ProcAs<RegisterFn>(module, "DllRegisterServer"),
                         ProcAs<RegisterFn>(module, "DllUnregisterServer")};
    if (!dll.canUnload || !dll.getClassObject || !dll.registerServer || !dll.unregisterServer)
        return Problem("module", 0, "exports missing");

    const auto createOnce = [&dll] {
        IClassFactory* factory = nullptr;
        HRESULT hr = dll.getClassObject(ids::CLSID_Lumisect, ids::IID_IClassFactory,
                                        reinterpret_cast<void**>(&factory));
        if (hr != S_OK)
            return hr;
        IUnknown* object = nullptr;
        hr = factory->CreateInstance(nullptr, ids::IID_IUnknown, reinterpret_cast<void**>(&object));
        if (object)
            object->Release();
        factory->Release();
        return hr;
    };
    // Every allocation of a creation; a registration makes many more, and
    // each round rewrites the store several times, so it is swept at every
    // one of the first and then at points ever further apart.
    const struct {
        const char* name;
        std::function<HRESULT()> call;
        bool everyPoint;
    } sweeps[] = {
        {"DllGetClassObject and CreateInstance", createOnce, true},
        {"DllRegisterServer", dll.registerServer, false},
        {"DllUnregisterServer", dll.unregisterServer, false},
    };
    for (const auto& sweep : sweeps) {
        bool reached = true;
        for (int n = 1; reached && n <= kMostAllocations;
             n += sweep.everyPoint || n < 32 ? 1 : n / 4) {
            Round round;
            try {
                round = RunExport(n, sweep.call);
            } catch (...) {
                return Problem(sweep.name, n, "an exception left the module");
            }
            if (sweep.everyPoint && round.hr != S_OK && round.hr != E_OUTOFMEMORY)
                return Problem(sweep.name, n, "result", round.hr);
            if (dll.canUnload() != S_OK)
                return Problem(sweep.name, n, "the module is still locked");
            reached = round.reached;
        }
        if (reached)
            return Problem(sweep.name, kMostAllocations, "never ran out of allocations");
    }
    // And the store is free for a whole registration and its removal.
    if (dll.registerServer() != S_OK || createOnce() != S_OK || dll.unregisterServer() != S_OK)
        return Problem("module", 0, "fails after the sweep");
    FreeLibrary(module);
    return LeakedMemory() ? Problem("the sweep", 0, "memory leaked") : 0;
}
const testing::ChildActionRegistrar g_sweepExports("export-sweep", SweepExports);

TEST(AllocationSweep, ExportsAnswerThrowingAllocationsWithResults) {
    const testing::StoreInMemory store;
    const int result = testing::RunChildWithin(240, "export-sweep");
    EXPECT_NE(result, testing::kChildTimedOut) << "the sweep hung";
    EXPECT_EQ(result, 0) << "see the child's message above";
}
#endif

TEST(AllocationSweep, CreationFailsCleanlyAtEveryAllocation) {
    const testing::StoreInMemory store;
    for (const char* kind : {"throwing", "nothrow"}) {
        const int result = testing::RunChildWithin(240, "creation-sweep", kind);
        EXPECT_NE(result, testing::kChildTimedOut) << kind << ": the sweep hung";
        EXPECT_EQ(result, 0) << kind << " allocations (see the child's message above)";
    }
}

} // namespace
} // namespace lumisect

// A host's round of class object and object, made and let go again, with one
// allocation failing at every point in turn, as a host whose operator new
// throws (or whose nothrow new gives null) sees it. Each failure must come
// back as E_OUTOFMEMORY, never as an exception, and leave no lock, handle or
// reference behind: the module can unload, the stored settings are as they
// were, and the next round works. The sweep runs in a child process under a
// time limit, because a lock left held makes the next round wait for good.
#include "params/plugin_interfaces.h"
#include "server/module.h"
#include "support/alloc_failure.h"
#include "support/child_process.h"
#include "support/com_fixtures.h"
#include "support/registry_helpers.h"

#include <cstdio>
#include <string>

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

int Problem(const char* form, int n, const char* what, long detail = 0) {
    std::fprintf(stderr, "%s form, allocation %d: %s (%#lx)\n", form, n, what,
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
    for (IUnknown* form : {static_cast<IUnknown*>(nullptr), static_cast<IUnknown*>(&outer)}) {
        const char* name = form ? "aggregated" : "standalone";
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
            LONG scale = 0, intensity = 0;
            if (!LoadedSettings(&scale, &intensity))
                return Problem(name, n, "the next object cannot be made");
            if (scale != LONG{kStoredScale} || intensity != LONG{kStoredIntensity})
                return Problem(name, n, "the stored settings changed", scale * 1000 + intensity);
            finished = !round.reached;
        }
        if (!finished)
            return Problem(name, kMostAllocations, "the round never ran out of allocations");
        if (failures == 0)
            return Problem(name, 0, "no allocation of this kind failed a round");
    }
    ModuleMain(nullptr, MODULE_DETACH, nullptr);
    return 0;
}
const testing::ChildActionRegistrar g_sweepCreation("creation-sweep", SweepCreation);

TEST(AllocationSweep, CreationFailsCleanlyAtEveryAllocation) {
    for (const char* kind : {"throwing", "nothrow"}) {
        const int result = testing::RunChildWithin(240, "creation-sweep", kind);
        EXPECT_NE(result, testing::kChildTimedOut) << kind << ": the sweep hung";
        EXPECT_EQ(result, 0) << kind << " allocations (see the child's message above)";
    }
}

} // namespace
} // namespace lumisect

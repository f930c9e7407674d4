/*
 * Resolves four mfplat.dll functions at run time and hands them out as one table.
 * MediaFoundationApi asks an installed probe first and otherwise uses the table, which is loaded
 * on first need. The probe is an atomic pointer, so replacing it leaves the cached table alone.
 */
#include "platform/win32/media_foundation.h"

#include "platform/library.h"

#include <atomic>

namespace lumisect {
namespace {

const MediaFoundation* LoadMediaFoundation() {
    // Looked up once; a static's initialisation is thread-safe.
    static const MediaFoundation* const api = []() -> const MediaFoundation* {
        // A failure is cached as null too, so later calls do not retry.
        HMODULE module = LoadLibraryA("mfplat.dll");
        if (!module)
            return nullptr;
        static MediaFoundation found = {
            ProcAs<decltype(MediaFoundation::createMediaType)>(module, "MFCreateMediaType"),
            ProcAs<decltype(MediaFoundation::createAttributes)>(module, "MFCreateAttributes"),
            ProcAs<decltype(MediaFoundation::transformRegister)>(module, "MFTRegister"),
            ProcAs<decltype(MediaFoundation::transformUnregister)>(module, "MFTUnregister"),
        };
        // One missing export rejects the whole table, so callers need to test only the returned
        // pointer.
        if (!found.createMediaType || !found.createAttributes || !found.transformRegister ||
            !found.transformUnregister) {
            FreeLibrary(module);
            return nullptr;
        }
        return &found;
    }();
    return api;
}

std::atomic<MediaFoundationProbe> g_probe{nullptr};

} // namespace

const MediaFoundation* MediaFoundationApi() {
    const MediaFoundationProbe probe = g_probe.load();
    return probe ? probe() : LoadMediaFoundation();
}

MediaFoundationProbe SetMediaFoundationProbe(MediaFoundationProbe probe) {
    return g_probe.exchange(probe);
}

} // namespace lumisect

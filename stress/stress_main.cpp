// Concurrency stress test of the module, driven through its exports as a host
// would: many threads at once get the class object for the first time, create
// and release effect objects of both forms (standalone, and aggregated in an
// outer object of this program's own), lock and unlock the server, and stream
// through one shared object under IMediaObject::Lock while other threads
// write its parameters under the same lock. At the end DllCanUnloadNow must
// give S_OK. Built with ThreadSanitizer (preset `tsan`) a race stops the run.
//
//   lumisect_stress [--threads N] [--iterations N] [--frames N]
#include "effect/guids.h"
#include "params/plugin_interfaces.h"
#include "platform/dmo.h"
#include "support/media_buffer.h"
#include "support/scratch_settings.h"
#include "support/video_type.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
HRESULT WINAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
HRESULT WINAPI DllCanUnloadNow();
}

namespace lumisect::stress {
namespace {

using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
using CanUnloadNowFn = HRESULT (*)();

std::mutex g_failureLock;
std::map<std::string, int> g_failures; // what failed, how often
std::atomic<long> g_operations{0};

void Check(bool ok, const char* what) {
    if (!ok) {
        std::lock_guard<std::mutex> lock(g_failureLock);
        ++g_failures[what];
    }
}

int FailureCount() {
    std::lock_guard<std::mutex> lock(g_failureLock);
    int n = 0;
    for (const auto& [what, count] : g_failures) {
        std::fprintf(stderr, "stress: FAILED %d times: %s\n", count, what.c_str());
        n += count;
    }
    return n;
}

void Count(long n = 1) {
    g_operations.fetch_add(n, std::memory_order_relaxed);
}

// Lets all threads start a phase at the same moment.
class StartLine {
public:
    explicit StartLine(int threads) : m_waiting(threads) {}
    void Arrive() {
        m_waiting.fetch_sub(1);
        while (m_waiting.load() > 0)
            std::this_thread::yield();
    }

private:
    std::atomic<int> m_waiting;
};

template <typename Fn> void RunThreads(int threads, Fn fn) {
    StartLine start(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            start.Arrive();
            fn(t);
        });
    for (auto& th : pool)
        th.join();
}

// The outer object of an aggregate: it answers IUnknown itself and hands every
// other request to the inner unknown, which it owns.
class Outer final : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        if (GuidEquals(riid, ids::IID_IUnknown)) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        return m_inner ? m_inner->QueryInterface(riid, ppv) : E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG n = --m_refs;
        if (n == 0) {
            m_refs = 1; // a stable count while the inner object goes
            if (m_inner)
                m_inner->Release();
            delete this;
        }
        return n;
    }

    IUnknown* m_inner = nullptr;
    std::atomic<ULONG> m_refs{1};
};

template <typename T> T* Query(IUnknown* from, REFIID iid) {
    void* p = nullptr;
    if (from->QueryInterface(iid, &p) != S_OK)
        return nullptr;
    return static_cast<T*>(p);
}

struct Module {
    GetClassObjectFn getClassObject = &::DllGetClassObject;
    CanUnloadNowFn canUnloadNow = &::DllCanUnloadNow;
};

// Phase 1: every thread asks for the class object at once, on a module that
// has made none yet; all must get the same one.
void FirstClassObject(Module& m, int threads) {
    std::vector<IClassFactory*> got(threads, nullptr);
    RunThreads(threads, [&](int t) {
        void* p = nullptr;
        Check(m.getClassObject(ids::CLSID_Lumisect, ids::IID_IClassFactory, &p) == S_OK,
              "DllGetClassObject");
        got[t] = static_cast<IClassFactory*>(p);
        Count();
    });
    for (int t = 0; t < threads; ++t)
        Check(got[t] && got[t] == got[0], "one class object for every thread");
    for (IClassFactory* f : got)
        if (f)
            f->Release();
}

// Phase 2: objects of both forms made and released on every thread, mixed with
// server locks and class object hand-overs.
void CreateAndRelease(Module& m, int threads, int iterations) {
    RunThreads(threads, [&](int t) {
        for (int i = 0; i < iterations; ++i) {
            void* p = nullptr;
            Check(m.getClassObject(ids::CLSID_Lumisect, ids::IID_IClassFactory, &p) == S_OK,
                  "DllGetClassObject");
            auto* factory = static_cast<IClassFactory*>(p);
            if (!factory)
                return;
            const bool lock = (i + t) % 3 == 0;
            if (lock)
                factory->LockServer(TRUE);

            if ((i + t) % 2 == 0) {
                void* mo = nullptr;
                Check(factory->CreateInstance(nullptr, ids::IID_IMediaObject, &mo) == S_OK,
                      "CreateInstance standalone");
                if (auto* object = static_cast<IMediaObject*>(mo)) {
                    if (auto* params = Query<IMediaParams>(object, ids::IID_IMediaParams)) {
                        params->SetParam(0, static_cast<MP_DATA>((i * 7) % 101));
                        params->SetParam(1, static_cast<MP_DATA>((t * 13) % 101));
                        params->Release();
                    }
                    object->Release();
                }
            } else {
                auto* outer = new Outer;
                void* inner = nullptr;
                Check(factory->CreateInstance(outer, ids::IID_IUnknown, &inner) == S_OK,
                      "CreateInstance aggregated");
                outer->m_inner = static_cast<IUnknown*>(inner);
                if (auto* lumi = Query<ILumisect>(outer, ids::IID_ILumisect)) {
                    lumi->put_scale((i * 11) % 101);
                    LONG v = -1;
                    Check(lumi->get_scale(&v) == S_OK && v >= 0 && v <= 100, "get_scale");
                    lumi->Release();
                }
                outer->Release();
            }
            if (lock)
                factory->LockServer(FALSE);
            factory->Release();
            Count(4);
        }
    });
}

// Phase 3: one object, many threads. Streaming threads feed one frame and take
// it out in pieces, all under the object's lock; parameter threads write Scale
// and Intensity under the same lock; reference threads add and drop
// references without it.
void SharedObject(Module& m, int threads, int frames) {
    void* p = nullptr;
    m.getClassObject(ids::CLSID_Lumisect, ids::IID_IClassFactory, &p);
    auto* factory = static_cast<IClassFactory*>(p);
    if (!factory)
        return;
    void* mo = nullptr;
    Check(factory->CreateInstance(nullptr, ids::IID_IMediaObject, &mo) == S_OK,
          "CreateInstance shared");
    factory->Release();
    auto* object = static_cast<IMediaObject*>(mo);
    if (!object)
        return;

    constexpr LONG kWidth = 64, kHeight = 16;
    const DWORD frameBytes = kWidth * kHeight * 2;
    const testing::VideoType type({.width = kWidth, .height = kHeight});
    Check(object->SetInputType(0, type.get(), 0) == S_OK, "SetInputType");
    Check(object->SetOutputType(0, type.get(), 0) == S_OK, "SetOutputType");

    RunThreads(threads, [&](int t) {
        switch (t % 4) {
        case 0:
        case 1: { // streaming
            // The program owns them; their counts may change on any thread.
            testing::TestBuffer in(frameBytes), out(frameBytes / 2 + 24);
            for (DWORD i = 0; i < frameBytes; ++i)
                in.data()[i] = static_cast<BYTE>(i * 31 + t);
            in.SetLength(frameBytes);
            for (int f = 0; f < frames; ++f) {
                object->Lock(TRUE);
                Check(object->ProcessInput(0, &in, DMO_INPUT_DATA_BUFFERF_TIME, f, 1) == S_OK,
                      "ProcessInput");
                DWORD taken = 0;
                for (int piece = 0; piece < 4; ++piece) {
                    DMO_OUTPUT_DATA_BUFFER d{};
                    d.pBuffer = &out;
                    DWORD status = 0;
                    if (object->ProcessOutput(0, 1, &d, &status) != S_OK)
                        break;
                    Check(d.rtTimestamp == f, "time stamp carried");
                    // Chroma passes unchanged whatever the parameters, in
                    // every whole line the piece holds.
                    const DWORD lineBytes = 2 * kWidth;
                    const DWORD whole = out.length() / lineBytes * lineBytes;
                    for (DWORD b = 1; b < whole; b += 2)
                        if (out.data()[b] != in.data()[taken + b]) {
                            Check(false, "chroma changed");
                            break;
                        }
                    taken += out.length();
                    if (!(d.dwStatus & DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE))
                        break;
                }
                Check(taken == frameBytes, "whole frame taken");
                object->Lock(FALSE);
                Count(3);
            }
            Check(in.RefCount() == 1 && out.RefCount() == 1, "buffers given back");
            break;
        }
        case 2: { // parameters
            IMediaParams* params = Query<IMediaParams>(object, ids::IID_IMediaParams);
            ILumisect* lumi = Query<ILumisect>(object, ids::IID_ILumisect);
            for (int f = 0; f < frames && params && lumi; ++f) {
                object->Lock(TRUE);
                params->SetParam(0, static_cast<MP_DATA>((f * 37) % 101));
                lumi->put_Intensity((f * 17) % 101);
                object->Lock(FALSE);
                Count(2);
            }
            if (params)
                params->Release();
            if (lumi)
                lumi->Release();
            break;
        }
        default: { // references, no lock
            for (int f = 0; f < frames * 4; ++f) {
                if (auto* inPlace =
                        Query<IMediaObjectInPlace>(object, ids::IID_IMediaObjectInPlace))
                    inPlace->Release();
                object->AddRef();
                object->Release();
                Count(2);
            }
            break;
        }
        }
    });
    object->Release();
}

int Arg(int argc, char** argv, const char* name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return std::atoi(argv[i + 1]);
    return fallback;
}

} // namespace
} // namespace lumisect::stress

int main(int argc, char** argv) {
    using namespace lumisect::stress;
    const int threads = Arg(argc, argv, "--threads", 16);
    const int iterations = Arg(argc, argv, "--iterations", 200);
    const int frames = Arg(argc, argv, "--frames", 200);
    lumisect::testing::UseScratchSettings();

    const auto t0 = std::chrono::steady_clock::now();
    Module m;
    Check(m.canUnloadNow() == S_OK, "DllCanUnloadNow at load");
    FirstClassObject(m, threads);
    CreateAndRelease(m, threads, iterations);
    SharedObject(m, threads, frames);
    Check(m.canUnloadNow() == S_OK, "DllCanUnloadNow at the end");
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    const int failures = FailureCount();
    std::printf("stress: %d threads, %ld operations in %.2f s, %d failures\n", threads,
                g_operations.load(), seconds, failures);
    return failures == 0 ? 0 : 1;
}

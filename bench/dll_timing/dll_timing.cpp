// Times the built DLL as a Windows host drives it, through its exports:
// DllGetClassObject, the class factory, IMediaObject's ProcessInput and
// ProcessOutput (the buffer loop), IMediaObjectInPlace::Process and
// IMFTransform's ProcessInput and ProcessOutput on host samples, against
// the C runtime's memcpy of the same frame in the same process. Repetitions
// are interleaved across the cases; each case's figure is the median.
//   lumisect_dll_timing <Lumisect.dll> [repetitions]
// LUMISECT_VECTOR_LEVEL (scalar, sse2, avx2, avx512) lowers the DLL's level.
#include "effect/guids.h"
#include "params/plugin_interfaces.h"
#include "platform/dmo.h"
#include "platform/win32/media_foundation.h"
#include "support/media_buffer.h"
#include "support/video_type.h"

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace lumisect;

// A host's Media Foundation buffer over memory of the program's own.
class MfBuffer final : public IMFMediaBuffer {
public:
    // The memory is borrowed and never freed here. The length starts at zero, so a buffer meant as
    // input needs m_length set before use, as main does for mfIn.
    MfBuffer(BYTE* data, DWORD capacity) : m_data(data), m_capacity(capacity) {}
    // Clears the result before the test, so a refused interface leaves the caller with null. No
    // reference is counted on success, because the counts below are constants.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        if (!GuidEquals(riid, IID_IUnknown) && !GuidEquals(riid, IID_IMFMediaBuffer))
            return E_NOINTERFACE;
        *ppv = static_cast<IMFMediaBuffer*>(this);
        return S_OK;
    }
    // Instances are locals of main's loop, so no count is kept and Release never deletes. The
    // returned values are fixed, nonzero numbers.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    // Hands out the memory itself, with no copy and no lock state, so that locking adds next to
    // nothing to the measured call. Both size results are optional, and null skips them.
    HRESULT STDMETHODCALLTYPE Lock(BYTE** data, DWORD* max, DWORD* current) override {
        *data = m_data;
        if (max)
            *max = m_capacity;
        if (current)
            *current = m_length;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Unlock() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetCurrentLength(DWORD* length) override {
        *length = m_length;
        return S_OK;
    }
    // The length is stored as given. Transform reads it back from the output buffer and compares
    // it with the input's length.
    HRESULT STDMETHODCALLTYPE SetCurrentLength(DWORD length) override {
        m_length = length;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetMaxLength(DWORD* max) override {
        *max = m_capacity;
        return S_OK;
    }
    BYTE* m_data;
    DWORD m_capacity;
    DWORD m_length = 0;
};

using GetClassObjectFn = HRESULT(WINAPI*)(REFCLSID, REFIID, void**);

struct Frame {
    LONG width, height;
    // Two bytes a pixel, as in packed YUY2: 720 x 480 gives 691200 and 3840 x 2160 gives 16588800.
    DWORD Bytes() const { return DWORD(width) * DWORD(height) * 2; }
};
// The largest frame must stay last, because main sizes both buffers from index 2. Widths must stay
// distinct, because the report matches cases to frames by width alone.
constexpr Frame kFrames[] = {{720, 480}, {1920, 1080}, {3840, 2160}};
constexpr LONG kScales[] = {100, 50};

enum class Kind { Memcpy, ProcessBuffer, Process, Transform };

struct Case {
    Frame frame;
    Kind kind;
    LONG scale;
    // One figure for each repetition, in the order they ran.
    std::vector<double> gbPerSecond;
};

double Now() {
    // The counter's frequency is fixed while the system runs, so it is asked for once, on the
    // first call.
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return double(t.QuadPart) / double(frequency.QuadPart);
}

// Takes its vector by value, so sorting leaves the case's own figures in run order. Nine figures
// give v[4]; an even count gives the mean of the middle two, so 1, 2, 3, 4 give 2.5. The vector
// must not be empty, which main ensures by running at least one repetition.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The C runtime's memcpy, called through a pointer so that the compiler
// cannot put its own copy in its place.
void* (*volatile g_memcpy)(void*, const void*, std::size_t) = std::memcpy;

class Effect {
public:
    // Any failure leaves m_ready false instead of throwing, so the caller must ask Ready() before
    // it uses the other methods.
    Effect(GetClassObjectFn getClassObject, const Frame& frame) {
        IClassFactory* factory = nullptr;
        if (FAILED(getClassObject(ids::CLSID_Lumisect, ids::IID_IClassFactory,
                                  reinterpret_cast<void**>(&factory))))
            return;
        // The result code is not read: the null test on m_object below decides. The factory is
        // needed for this one object only and is released at once.
        factory->CreateInstance(nullptr, ids::IID_IMediaObject,
                                reinterpret_cast<void**>(&m_object));
        factory->Release();
        if (!m_object)
            return;
        m_object->QueryInterface(ids::IID_IMediaObjectInPlace,
                                 reinterpret_cast<void**>(&m_inPlace));
        m_object->QueryInterface(ids::IID_ILumisect, reinterpret_cast<void**>(&m_control));
        const testing::VideoType type({.width = frame.width, .height = frame.height});
        // The chain stops at the first failure, so m_control is known to be non-null before
        // put_Intensity is called through it. Only S_OK counts; another success code such as
        // S_FALSE also leaves the effect not ready.
        m_ready = m_inPlace && m_control && m_object->SetInputType(0, type.get(), 0) == S_OK &&
                  m_object->SetOutputType(0, type.get(), 0) == S_OK &&
                  m_control->put_Intensity(100) == S_OK;
    }
    // The same frame through the object's Media Foundation view.
    bool UseTransform(const Frame& frame) {
        // Needs an object that is Ready(), since m_object is used without a test.
        IMFMediaType* type = nullptr;
        if (FAILED(m_object->QueryInterface(IID_IMFTransform, reinterpret_cast<void**>(&m_mft))) ||
            FAILED(MFCreateMediaType(&type)))
            return false;
        type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
        type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_YUY2);
        // The attribute packs width into the high 32 bits and height into the low ones: 1920 x
        // 1080 becomes 0x0000078000000438. The width is widened before the shift, which would
        // otherwise overflow.
        type->SetUINT64(MF_MT_FRAME_SIZE, (UINT64(frame.width) << 32) | UINT64(frame.height));
        // The constructor has already set both types through IMediaObject. The output type is
        // cleared before the pair is set again through the transform.
        m_object->SetOutputType(0, nullptr, DMO_SET_TYPEF_CLEAR);
        const bool ok =
            m_mft->SetInputType(0, type, 0) == S_OK && m_mft->SetOutputType(0, type, 0) == S_OK;
        // The outcome is already in `ok`, so the local reference can go whether or not the types
        // were accepted.
        type->Release();
        // The samples start without buffers; the first Transform call attaches them.
        return ok && SUCCEEDED(MFCreateSample(&m_inSample)) &&
               SUCCEEDED(MFCreateSample(&m_outSample));
    }
    bool Transform(MfBuffer& in, MfBuffer& out) {
        // Buffers are attached once, while the sample still has none, so later calls reuse the
        // first pair and ignore a different one. That first call is main's warm-up frame, which
        // keeps the attaching out of the timed loop.
        if (!m_inSample->GetBufferCount(&m_count) && m_count == 0) {
            m_inSample->AddBuffer(&in);
            m_outSample->AddBuffer(&out);
        }
        if (m_mft->ProcessInput(0, m_inSample, 0) != S_OK)
            return false;
        // Zeroed so that the status and event fields start empty; the caller supplies the sample
        // to be filled.
        MFT_OUTPUT_DATA_BUFFER output = {};
        output.pSample = m_outSample;
        DWORD status = 0;
        return m_mft->ProcessOutput(0, 1, &output, &status) == S_OK && out.m_length == in.m_length;
    }
    // Each pointer is tested because the constructor can return early, and because the transform
    // and samples exist only after UseTransform. The object itself goes last, after its other
    // interfaces.
    ~Effect() {
        if (m_inSample)
            m_inSample->Release();
        if (m_outSample)
            m_outSample->Release();
        if (m_mft)
            m_mft->Release();
        if (m_control)
            m_control->Release();
        if (m_inPlace)
            m_inPlace->Release();
        if (m_object)
            m_object->Release();
    }
    bool Ready() const { return m_ready; }
    bool Scale(LONG scale) { return m_control->put_scale(scale) == S_OK; }
    // One full host round trip: a frame goes in and its result is fetched at once. A result of
    // another length than the input counts as failure.
    bool Buffer(testing::TestBuffer& in, testing::TestBuffer& out) {
        if (m_object->ProcessInput(0, &in, 0, 0, 0) != S_OK)
            return false;
        DMO_OUTPUT_DATA_BUFFER output = {};
        output.pBuffer = &out;
        DWORD status = 0;
        return m_object->ProcessOutput(0, 1, &output, &status) == S_OK &&
               out.length() == in.length();
    }
    // The result replaces the input, so repeated calls on the same memory each work on the
    // previous call's output.
    bool InPlace(BYTE* data, DWORD size) { return m_inPlace->Process(size, data, 0, 0) == S_OK; }

private:
    IMediaObject* m_object = nullptr;
    IMediaObjectInPlace* m_inPlace = nullptr;
    ILumisect* m_control = nullptr;
    IMFTransform* m_mft = nullptr;
    IMFSample* m_inSample = nullptr;
    IMFSample* m_outSample = nullptr;
    DWORD m_count = 0;
    bool m_ready = false;
};

const char* KindName(Kind kind) {
    switch (kind) {
    case Kind::Memcpy:
        return "memcpy";
    case Kind::ProcessBuffer:
        return "ProcessBuffer";
    case Kind::Transform:
        return "IMFTransform";
    case Kind::Process:
        // Leaves the switch for the return below it, which gives the function a value on every
        // path.
        break;
    }
    return "Process (in place)";
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: lumisect_dll_timing <Lumisect.dll> [repetitions]\n");
        return 2;
    }
    // Text that is not a number reads as 0 and is raised to 1, so each case has at least one
    // figure for Median.
    const int repetitions = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
    MFStartup(MF_VERSION, MFSTARTUP_LITE);
    // Settings of this run stay under a root of its own.
    SetEnvironmentVariableA("__@@0C025CFF_37A9_4908_9323_15FA0E0D5E06_4",
                            "Software\\LumisectTest\\timing");
    HMODULE module = LoadLibraryA(argv[1]);
    if (!module) {
        std::fprintf(stderr, "cannot load %s\n", argv[1]);
        return 1;
    }
    // The cast goes through a plain function pointer type because the export's declared type does
    // not match, and a direct cast can draw a compiler warning.
    const auto getClassObject = reinterpret_cast<GetClassObjectFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, "DllGetClassObject")));
    if (!getClassObject) {
        std::fprintf(stderr, "no DllGetClassObject in %s\n", argv[1]);
        return 1;
    }

    std::vector<Case> cases;
    // Each frame size gets one memcpy case and three kinds at two scales, so seven cases a size
    // and 21 in all.
    for (const Frame& frame : kFrames) {
        cases.push_back({frame, Kind::Memcpy, 0, {}});
        for (LONG scale : kScales) {
            cases.push_back({frame, Kind::ProcessBuffer, scale, {}});
            cases.push_back({frame, Kind::Process, scale, {}});
            cases.push_back({frame, Kind::Transform, scale, {}});
        }
    }
    const DWORD largest = kFrames[2].Bytes();
    // Aligned to 64 bytes, a common cache line size, so that alignment does not vary between runs.
    // Such memory must go back through _aligned_free.
    BYTE* src = static_cast<BYTE*>(_aligned_malloc(largest, 64));
    BYTE* dst = static_cast<BYTE*>(_aligned_malloc(largest, 64));
    if (!src || !dst)
        return 1;
    // Repeatable, varied content: the product wraps at 32 bits and bits 13 to 20 are kept, so byte
    // 0 is 0 and byte 1 is 187.
    for (DWORD i = 0; i < largest; ++i)
        src[i] = static_cast<BYTE>(i * 2654435761u >> 13);
    // Also touches every page of the destination, so that first-use page faults fall outside the
    // timing.
    std::memset(dst, 0, largest);

    for (int rep = 0; rep < repetitions; ++rep) {
        for (Case& c : cases) {
            const DWORD bytes = c.frame.Bytes();
            // Made anew for each case and repetition, before the clock starts, so no state carries
            // over. The memcpy case makes one too but does not use it.
            Effect effect(getClassObject, c.frame);
            if (c.kind != Kind::Memcpy &&
                (!effect.Ready() || !effect.Scale(c.scale) ||
                 (c.kind == Kind::Transform && !effect.UseTransform(c.frame)))) {
                std::fprintf(stderr, "the effect refused the frame\n");
                return 1;
            }
            // Over the program's own memory, so that every kind times the same bytes.
            testing::TestBuffer in(src, bytes), out(dst, bytes);
            in.SetLength(bytes);
            MfBuffer mfIn(src, bytes), mfOut(dst, bytes);
            mfIn.m_length = bytes;
            // About a gigabyte a batch, after one frame to warm the caches.
            auto once = [&] {
                if (c.kind == Kind::Memcpy)
                    return g_memcpy(dst, src, bytes) != nullptr;
                if (c.kind == Kind::ProcessBuffer)
                    return effect.Buffer(in, out);
                if (c.kind == Kind::Transform)
                    return effect.Transform(mfIn, mfOut);
                return effect.InPlace(dst, bytes);
            };
            if (!once())
                return 1;
            // 1e9 / 691200 gives 1446 calls for the smallest frame and 60 for the largest. The
            // floor of 8 would matter only for frames above 125 MB.
            const int iterations = std::max(8, int(1e9 / bytes));
            const double start = Now();
            for (int i = 0; i < iterations; ++i)
                if (!once())
                    return 1;
            const double seconds = Now() - start;
            // Counts the frame's bytes once a call, not once for reading and again for writing,
            // with a gigabyte as 1e9 bytes. The same rule holds for memcpy, so the ratios are
            // fair.
            c.gbPerSecond.push_back(double(bytes) * iterations / seconds / 1e9);
        }
    }

    std::printf("%-10s %-20s %5s %9s %9s\n", "frame", "call", "scale", "GB/s", "x memcpy");
    for (const Frame& frame : kFrames) {
        // Found before any row of this size is printed, because every row divides by it; the
        // memcpy row itself therefore shows 1.00.
        double memcpyRate = 0;
        for (const Case& c : cases)
            if (c.frame.width == frame.width && c.kind == Kind::Memcpy)
                memcpyRate = Median(c.gbPerSecond);
        for (const Case& c : cases) {
            if (c.frame.width != frame.width)
                continue;
            const double rate = Median(c.gbPerSecond);
            const std::string size =
                std::to_string(frame.width) + "x" + std::to_string(frame.height);
            // The temporary string behind the scale's c_str() lives until the whole printf call
            // ends. Memcpy has no scale, so its column stays blank.
            std::printf("%-10s %-20s %5s %9.2f %9.2f\n", size.c_str(), KindName(c.kind),
                        c.kind == Kind::Memcpy ? "" : std::to_string(c.scale).c_str(), rate,
                        rate / memcpyRate);
        }
    }
    _aligned_free(src);
    _aligned_free(dst);
    // Each Effect was destroyed at the end of its own pass, so no object from the module is left
    // when it is unloaded.
    FreeLibrary(module);
    return 0;
}

// The effect under Media Foundation, as its hosts use it, from a
// multithreaded apartment: regsvr32 registers the DLL, MFTEnumEx finds the
// transform, its activation object and CoCreateInstance make it, and a media
// session runs a file through it into a sample grabber, every frame compared
// with the same session without the effect.
//   mf_host.exe registry <Lumisect.dll>
//   mf_host.exe session <Lumisect.dll> <media file> <width> <height>
//   mf_host.exe missing <Lumisect.dll>   (regsvr32 runs without mfplat.dll)
#include "effect/guids.h"
#include "effect_model.h"
#include "host_support.h"
#include "params/plugin_interfaces.h"
#include "platform/dmo.h"
#include "platform/win32/media_foundation.h"
#include "support/transform_enumeration.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace lumisect;
using namespace lumisect::e2e;

constexpr const CLSID& kTransform = CLSID_LumisectTransform;
// Shared by SetEffect, which gives them to the effect, and Transformed, which computes the
// expected bytes from them, so the two cannot drift apart.
constexpr LONG kScale = 50;
constexpr LONG kIntensity = 100;

// Accepts null and leaves null behind, which lets RunSession release its whole list of pointers no
// matter how far it got.
template <typename T> void SafeRelease(T*& p) {
    if (p)
        p->Release();
    p = nullptr;
}

bool Enumerated(const GUID* subtype) {
    return testing::TransformEnumerated(subtype);
}

// The transform from MFTEnumEx's activation object.
IMFTransform* Activated() {
    // Stays null when no activation object is offered, so the caller can test the result. A
    // transform that does come back carries a reference the caller must release.
    IMFTransform* transform = nullptr;
    testing::WithTransformActivate(&MFVideoFormat_YUY2, [&](IMFActivate* activate) {
        activate->ActivateObject(IID_IMFTransform, reinterpret_cast<void**>(&transform));
    });
    return transform;
}

IMFMediaType* Yuy2Type(UINT32 width, UINT32 height) {
    IMFMediaType* type = nullptr;
    if (FAILED(MFCreateMediaType(&type)))
        return nullptr;
    type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_YUY2);
    // A width of 0 leaves the frame size out of the type. Otherwise the width goes into the upper
    // 32 bits and the height into the lower: 64 by 4 becomes 0x0000004000000004. The cast to 64
    // bits comes before the shift, which would otherwise lose the width.
    if (width)
        type->SetUINT64(MF_MT_FRAME_SIZE, (UINT64{width} << 32) | height);
    return type;
}

// Asks for ILumisect on whatever interface it is given, so the caller needs no knowledge of the
// object's class. Both setters must return exactly S_OK; another success code counts as a failure.
bool SetEffect(IUnknown* object) {
    ILumisect* control = nullptr;
    if (FAILED(object->QueryInterface(ids::IID_ILumisect, reinterpret_cast<void**>(&control))))
        return false;
    const bool ok =
        control->put_scale(kScale) == S_OK && control->put_Intensity(kIntensity) == S_OK;
    control->Release();
    return ok;
}

// Whether `out` is `in` as the effect makes it, lines of `width` pixels.
bool Transformed(const std::vector<BYTE>& in, const std::vector<BYTE>& out, UINT32 width) {
    // The sizes are compared first because the loop below indexes out by the length of in.
    if (in.size() != out.size())
        return false;
    const std::uint32_t line = LineBytes(static_cast<std::int32_t>(width));
    const std::uint32_t start = ProcessStart(kScale, static_cast<std::int32_t>(width));
    const std::uint8_t mask = LumaMask(kIntensity);
    // The remainder turns the position in the frame into one in the line, where the effect's rule
    // applies. If a line holds 128 bytes, byte 130 is checked as byte 2.
    for (std::size_t i = 0; i < in.size(); ++i)
        if (out[i] != ExpectedByte(in[i], static_cast<std::uint32_t>(i % line), start, mask))
            return false;
    return true;
}

// One frame through a transform made in this (multithreaded) apartment.
void CheckFrame(IMFTransform* transform) {
    // YUY2 takes two bytes for a pixel, so the frame is 64 * 4 * 2 = 512 bytes.
    constexpr UINT32 kWidth = 64, kHeight = 4, kBytes = kWidth * kHeight * 2;
    IMFMediaType* type = Yuy2Type(kWidth, kHeight);
    // The types have to be agreed before the transform can take a sample, and one type object
    // serves both sides since the effect keeps size and format.
    Check(transform->SetInputType(0, type, 0) == S_OK &&
              transform->SetOutputType(0, type, 0) == S_OK,
          "types set from the multithreaded apartment");
    SafeRelease(type);
    Check(SetEffect(transform), "Scale and Intensity through ILumisect");
    IMFMediaBuffer *in = nullptr, *out = nullptr;
    IMFSample *inSample = nullptr, *outSample = nullptr;
    MFCreateMemoryBuffer(kBytes, &in);
    MFCreateMemoryBuffer(kBytes, &out);
    MFCreateSample(&inSample);
    MFCreateSample(&outSample);
    std::vector<BYTE> bytes(kBytes);
    BYTE* data = nullptr;
    in->Lock(&data, nullptr, nullptr);
    // The same pattern goes into the buffer and into bytes. The copy is what the output is
    // compared with, so the check does not depend on the input buffer staying as it was.
    for (UINT32 i = 0; i < kBytes; ++i)
        data[i] = bytes[i] = SourceByte(1, i);
    in->Unlock();
    // A new memory buffer has a current length of 0, whatever its capacity, so without this the
    // sample would seem empty to the transform.
    in->SetCurrentLength(kBytes);
    inSample->AddBuffer(in);
    outSample->AddBuffer(out);
    // In units of 100 nanoseconds, so 40 milliseconds. A value other than 0 shows that the stamp
    // was copied to the output sample and not merely left at a default.
    inSample->SetSampleTime(400000);
    Check(transform->ProcessInput(0, inSample, 0) == S_OK, "ProcessInput");
    MFT_OUTPUT_DATA_BUFFER output = {};
    // The caller supplies the output sample here, with room for one whole frame in its buffer.
    output.pSample = outSample;
    DWORD status = 0;
    Check(transform->ProcessOutput(0, 1, &output, &status) == S_OK, "ProcessOutput");
    LONGLONG time = 0;
    Check(SUCCEEDED(outSample->GetSampleTime(&time)) && time == 400000, "time carried");
    DWORD length = 0;
    // The length is the one the transform set on the buffer. Transformed compares it with the 512
    // bytes of input, so a frame cut short fails even if the bytes present are right.
    out->Lock(&data, nullptr, &length);
    Check(Transformed(bytes, std::vector<BYTE>(data, data + length), kWidth),
          "every byte by the effect's rules");
    out->Unlock();
    SafeRelease(in);
    SafeRelease(out);
    SafeRelease(inSample);
    SafeRelease(outSample);
}

// Follows the registration through its life: register, find, create in two ways, unregister, find
// nothing. The result is always 0, because failures are counted by Check and main takes its exit
// code from that count.
int Registry(const std::string& dll) {
    Check(Register(dll), "regsvr32 registers the DLL");
    Check(Enumerated(nullptr), "MFTEnumEx finds the transform without a type filter");
    Check(Enumerated(&MFVideoFormat_YUY2), "MFTEnumEx finds it for YUY2");
    // The counterpart of the YUY2 check: it shows that the type filter has an effect and that the
    // registered input types do not claim too much.
    Check(!Enumerated(&MFVideoFormat_NV12), "MFTEnumEx leaves it out for NV12");

    if (IMFTransform* transform = Activated()) {
        IMediaObject* dmo = nullptr;
        Check(SUCCEEDED(
                  transform->QueryInterface(ids::IID_IMediaObject, reinterpret_cast<void**>(&dmo))),
              "the activated transform answers IMediaObject");
        SafeRelease(dmo);
        SafeRelease(transform);
    } else {
        Check(false, "IMFActivate::ActivateObject gives an IMFTransform");
    }

    IMFTransform* created = nullptr;
    // Success and a pointer are both asked for, since CheckFrame uses the object without testing
    // it again.
    Check(CoCreateInstance(kTransform, nullptr, CLSCTX_INPROC_SERVER, IID_IMFTransform,
                           reinterpret_cast<void**>(&created)) == S_OK &&
              created,
          "CoCreateInstance gives IMFTransform in a multithreaded apartment");
    if (created)
        CheckFrame(created);
    SafeRelease(created);

    // Comes after the transforms are released, because COM can unload a DLL only when no object of
    // it is left.
    CoFreeUnusedLibraries();
    Check(Unregister(dll), "regsvr32 /u unregisters");
    Check(!Enumerated(nullptr), "MFTEnumEx no longer finds it");
    Check(!KeyExists(HKEY_CLASSES_ROOT, "CLSID\\{5FCF2422-FCD1-4752-9E5B-EFC8EF0B7875}"),
          "transform class key removed");
    return 0;
}

// Where mfplat.dll is missing, the DLL still loads and registers, as the DMO
// alone. Wine is told to leave mfplat.dll out of regsvr32 (an empty override
// disables a DLL); registrations take turns, so no other run sees it.
int Missing(const std::string& dll) {
    const char* overrides = "Software\\Wine\\AppDefaults\\regsvr32.exe\\DllOverrides";
    HKEY key = nullptr;
    // The key applies to regsvr32.exe alone, so this process keeps its own mfplat.dll, which
    // MFTEnumEx is called through further down.
    Check(RegCreateKeyExA(HKEY_CURRENT_USER, overrides, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                          nullptr) == ERROR_SUCCESS &&
              RegSetValueExA(key, "mfplat", 0, REG_SZ, reinterpret_cast<const BYTE*>(""), 1) ==
                  ERROR_SUCCESS,
          "regsvr32 runs without mfplat.dll");
    if (key)
        RegCloseKey(key);
    Check(Register(dll), "regsvr32 registers the DLL without mfplat.dll");
    // The two lookups belong together: the DMO entry must be there while the transform's is not,
    // which tells a partial registration from a failed one.
    Check(FoundByCategory(), "DMOEnum finds the effect");
    Check(!KeyExists(HKEY_CLASSES_ROOT, "CLSID\\{5FCF2422-FCD1-4752-9E5B-EFC8EF0B7875}"),
          "no transform class key");
    Check(!Enumerated(nullptr), "MFTEnumEx does not find the transform");
    Check(Unregister(dll), "regsvr32 /u unregisters it without mfplat.dll");
    Check(!FoundByCategory(), "DMO entry removed");
    // Removed only after both regsvr32 runs, since unregistering is tested without mfplat.dll too.
    RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\Wine\\AppDefaults\\regsvr32.exe");
    return 0;
}

// The frames a sample grabber receives.
class Grabber final : public IMFSampleGrabberSinkCallback {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        // The clock interface is answered as well because the callback interface derives from it,
        // so one pointer serves all three.
        if (GuidEquals(riid, IID_IUnknown) || GuidEquals(riid, IID_IMFClockStateSink) ||
            GuidEquals(riid, IID_IMFSampleGrabberSinkCallback)) {
            *ppv = static_cast<IMFSampleGrabberSinkCallback*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&m_refs); }
    // Counts but never deletes: the object belongs to Session's stack, and its starting count of 1
    // stands for that owner.
    ULONG STDMETHODCALLTYPE Release() override { return InterlockedDecrement(&m_refs); }
    HRESULT STDMETHODCALLTYPE OnClockStart(MFTIME, LONGLONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnClockStop(MFTIME) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnClockPause(MFTIME) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnClockRestart(MFTIME) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnClockSetRate(MFTIME, float) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnSetPresentationClock(IMFPresentationClock*) override {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnProcessSample(REFGUID, DWORD, LONGLONG time, LONGLONG,
                                              const BYTE* data, DWORD size) override {
        // Samples arrive on a thread of the media session, not on the one that waits in
        // RunSession.
        std::lock_guard<std::mutex> guard(m_lock);
        // The bytes are copied because the pointer is good only for the length of this call. Frame
        // and time are added under one lock, so index i in both vectors means the same sample.
        frames.emplace_back(data, data + size);
        times.push_back(time);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnShutdown() override { return S_OK; }

    std::mutex m_lock;
    std::vector<std::vector<BYTE>> frames;
    std::vector<LONGLONG> times;

private:
    LONG volatile m_refs = 1;
};

// Waits for `wanted` on the session; false on a failed event or time out.
bool WaitFor(IMFMediaSession* session, MediaEventType wanted, DWORD milliseconds,
             std::string* failure) {
    // The tick count is 32 bits wide and may wrap, so the loop looks at the signed difference.
    // With a start at 0xFFFFFF00 and 1000 ms the deadline is 744; 100 ms later the difference is
    // still 900. This holds for waits below 2^31 ms.
    const DWORD deadline = GetTickCount() + milliseconds;
    while (static_cast<LONG>(deadline - GetTickCount()) > 0) {
        IMFMediaEvent* event = nullptr;
        // Polls without blocking, as a blocking GetEvent could not give up at the deadline. An
        // empty queue and a failed call are treated alike: sleep 5 ms and try again.
        if (FAILED(session->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event)) || !event) {
            Sleep(5);
            continue;
        }
        MediaEventType type = MEUnknown;
        HRESULT status = S_OK;
        event->GetType(&type);
        event->GetStatus(&status);
        event->Release();
        // An event of any type can carry a failure, so the status is looked at before the type. An
        // error on the way ends the wait at once instead of letting it time out.
        if (FAILED(status)) {
            char text[96];
            std::snprintf(text, sizeof text, "event %lu failed with 0x%08lx",
                          static_cast<unsigned long>(type), static_cast<unsigned long>(status));
            *failure = text;
            return false;
        }
        // Events of other types are taken off the queue and dropped. Waits must therefore follow
        // the order in which the session raises the events.
        if (type == wanted)
            return true;
    }
    *failure = "timed out";
    return false;
}

// Runs the file's video through [the transform] into a YUY2 sample grabber.
bool RunSession(const std::wstring& url, IMFTransform* transform, UINT32 width, UINT32 height,
                Grabber& grabber) {
    // All pointers start as null because the steps below stop at the first failure, and the
    // releases at the end run over the whole list regardless.
    IMFSourceResolver* resolver = nullptr;
    IUnknown* object = nullptr;
    IMFMediaSource* source = nullptr;
    IMFPresentationDescriptor* presentation = nullptr;
    IMFStreamDescriptor* video = nullptr;
    IMFTopology* topology = nullptr;
    IMFTopologyNode *sourceNode = nullptr, *transformNode = nullptr, *outputNode = nullptr;
    IMFActivate* sink = nullptr;
    IMFMediaSession* session = nullptr;
    IMFMediaType* sinkType = Yuy2Type(width, height);
    MF_OBJECT_TYPE kind = MF_OBJECT_INVALID;
    // Each step uses the pointer the one before it produced, so the order of the chain matters and
    // && keeps a null from being used.
    bool ok =
        SUCCEEDED(MFCreateSourceResolver(&resolver)) &&
        SUCCEEDED(resolver->CreateObjectFromURL(url.c_str(), MF_RESOLUTION_MEDIASOURCE, nullptr,
                                                &kind, &object)) &&
        SUCCEEDED(object->QueryInterface(IID_IMFMediaSource, reinterpret_cast<void**>(&source))) &&
        SUCCEEDED(source->CreatePresentationDescriptor(&presentation));
    Check(ok, "the source resolver opens the file");
    DWORD streams = 0;
    if (ok)
        presentation->GetStreamDescriptorCount(&streams);
    for (DWORD i = 0; ok && i < streams; ++i) {
        BOOL selected = FALSE;
        IMFStreamDescriptor* stream = nullptr;
        IMFMediaTypeHandler* handler = nullptr;
        GUID major = GUID_NULL;
        // When either call fails, major stays GUID_NULL and the stream falls into the branch that
        // deselects it.
        if (SUCCEEDED(presentation->GetStreamDescriptorByIndex(i, &selected, &stream)) &&
            SUCCEEDED(stream->GetMediaTypeHandler(&handler)))
            handler->GetMajorType(&major);
        SafeRelease(handler);
        // Only the first video stream is kept, and its reference moves to video. The rest, audio
        // included, are deselected, since a selected stream would need a branch of its own in the
        // topology.
        if (!video && GuidEquals(major, MFMediaType_Video)) {
            presentation->SelectStream(i);
            video = stream;
        } else {
            presentation->DeselectStream(i);
            SafeRelease(stream);
        }
    }
    // A file without video fails here. The source node needs all three attributes, source,
    // presentation and stream, before the session can use it. Ignoring the clock makes the sink
    // hand over samples as they arrive instead of at their presentation times.
    ok = ok && video && SUCCEEDED(MFCreateTopology(&topology)) &&
         SUCCEEDED(MFCreateTopologyNode(MF_TOPOLOGY_SOURCESTREAM_NODE, &sourceNode)) &&
         SUCCEEDED(sourceNode->SetUnknown(MF_TOPONODE_SOURCE, source)) &&
         SUCCEEDED(sourceNode->SetUnknown(MF_TOPONODE_PRESENTATION_DESCRIPTOR, presentation)) &&
         SUCCEEDED(sourceNode->SetUnknown(MF_TOPONODE_STREAM_DESCRIPTOR, video)) &&
         SUCCEEDED(topology->AddNode(sourceNode)) &&
         SUCCEEDED(MFCreateSampleGrabberSinkActivate(sinkType, &grabber, &sink)) &&
         SUCCEEDED(sink->SetUINT32(MF_SAMPLEGRABBERSINK_IGNORE_CLOCK, TRUE)) &&
         SUCCEEDED(MFCreateTopologyNode(MF_TOPOLOGY_OUTPUT_NODE, &outputNode)) &&
         SUCCEEDED(outputNode->SetObject(sink)) && SUCCEEDED(topology->AddNode(outputNode));
    if (ok && transform) {
        // The node holds the transform itself: Wine's session fails on a
        // transform node holding an activation object.
        ok = SUCCEEDED(MFCreateTopologyNode(MF_TOPOLOGY_TRANSFORM_NODE, &transformNode)) &&
             SUCCEEDED(transformNode->SetObject(transform)) &&
             SUCCEEDED(topology->AddNode(transformNode)) &&
             SUCCEEDED(sourceNode->ConnectOutput(0, transformNode, 0)) &&
             SUCCEEDED(transformNode->ConnectOutput(0, outputNode, 0));
    } else if (ok) {
        // The direct link gives the reference run: the same source and sink, with nothing of the
        // effect between them.
        ok = SUCCEEDED(sourceNode->ConnectOutput(0, outputNode, 0));
    }
    Check(ok, "topology built");
    std::string failure;
    if (ok) {
        PROPVARIANT start;
        PropVariantInit(&start);
        // SetTopology without flags lets the session complete the topology, adding a decoder or
        // converter where the types of two nodes do not meet. An empty start position with
        // GUID_NULL as time format plays from the beginning.
        ok = SUCCEEDED(MFCreateMediaSession(nullptr, &session)) &&
             SUCCEEDED(session->SetTopology(0, topology)) &&
             SUCCEEDED(session->Start(&GUID_NULL, &start)) &&
             WaitFor(session, MESessionEnded, 120000, &failure);
        Check(ok, "the session runs to its end" + (failure.empty() ? "" : ": " + failure));
    }
    if (session) {
        // Wine now and then never reports the close: time out, then shut down.
        session->Close();
        // The outcome is deliberately ignored and ok is already settled, so a close that is not
        // reported costs five seconds but does not fail the run.
        WaitFor(session, MESessionClosed, 5000, &failure);
        session->Shutdown();
    }
    // The source was created here, so shutting it down is up to this function and not to the
    // session. It happens after the session has stopped using it, as does the shutdown of the
    // sink.
    if (source)
        source->Shutdown();
    if (sink)
        sink->ShutdownObject();
    SafeRelease(session);
    SafeRelease(sink);
    SafeRelease(outputNode);
    SafeRelease(transformNode);
    SafeRelease(sourceNode);
    SafeRelease(topology);
    SafeRelease(video);
    SafeRelease(presentation);
    SafeRelease(source);
    SafeRelease(object);
    SafeRelease(resolver);
    SafeRelease(sinkType);
    return ok;
}

int Session(const std::string& dll, const std::string& file, UINT32 width, UINT32 height) {
    Check(Register(dll), "regsvr32 registers the DLL");
    // Widens one char at a time, which suits ASCII paths and URLs.
    const std::wstring url(file.begin(), file.end());
    // Both outlive the sessions that call them, as RunSession shuts its session and sink down
    // before it returns.
    Grabber plain, effect;
    // The run without the effect comes first and supplies the frames from which the expected
    // output is computed, so the decoder's own result need not be known.
    const bool plainRan = RunSession(url, nullptr, width, height, plain);
    IMFTransform* transform = nullptr;
    CoCreateInstance(kTransform, nullptr, CLSCTX_INPROC_SERVER, IID_IMFTransform,
                     reinterpret_cast<void**>(&transform));
    Check(transform && SetEffect(transform), "the transform, Scale 50 and Intensity 100");
    // Without a transform the second run is left out. Passing null would run the plain topology
    // again and compare it with itself.
    const bool effectRan = transform && RunSession(url, transform, width, height, effect);
    SafeRelease(transform);
    if (plainRan && effectRan) {
        Check(!plain.frames.empty() && plain.frames.size() == effect.frames.size(),
              "as many frames with the effect as without (" + std::to_string(plain.frames.size()) +
                  ", " + std::to_string(effect.frames.size()) + ")");
        // Counts the frames that are right instead of stopping at the first wrong one, so the
        // message shows how far off a run was. Times are compared with the plain run's, not with
        // fixed values.
        std::size_t right = 0;
        for (std::size_t i = 0; i < plain.frames.size() && i < effect.frames.size(); ++i)
            if (Transformed(plain.frames[i], effect.frames[i], width) &&
                plain.times[i] == effect.times[i])
                ++right;
        // Measured against the plain run, so frames missing at the end count as wrong: 98 right
        // out of 100 fails even if the 98 are perfect.
        Check(right == plain.frames.size(), "every frame and time stamp by the effect's rules (" +
                                                std::to_string(right) + " of " +
                                                std::to_string(plain.frames.size()) + ")");
    }
    CoFreeUnusedLibraries();
    Check(Unregister(dll), "regsvr32 /u unregisters");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: mf_host registry|session <Lumisect.dll> [file width height]\n");
        return 2;
    }
    // Made before COM starts, so its destructor runs after COM and Media Foundation have shut
    // down. The turn thus covers everything in between, and the settings root is in place before a
    // DLL or child process can read it.
    RegistrationTurn turn("Software\\LumisectTest\\mf");
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    MFStartup(MF_VERSION, MFSTARTUP_FULL);
    const std::string mode = argv[1];
    if (mode == "registry")
        Registry(argv[2]);
    else if (mode == "missing")
        Missing(argv[2]);
    else if (mode == "session" && argc == 6)
        Session(argv[2], argv[3], static_cast<UINT32>(std::atoi(argv[4])),
                static_cast<UINT32>(std::atoi(argv[5])));
    else
        Check(false, "known mode");
    // Undone in the reverse order of the start, Media Foundation before the COM apartment it runs
    // in.
    MFShutdown();
    CoUninitialize();
    std::printf("%d failure(s)\n", Failures());
    // 0 means that no check failed and 1 that at least one did; 2 is kept for a wrong command
    // line, where nothing was run.
    return Failures() ? 1 : 0;
}

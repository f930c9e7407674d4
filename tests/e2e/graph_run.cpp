/*
 * Streams generated frames through the registered effect in a DirectShow filter graph and gathers
 * what went wrong as text. RunGraph makes a Graph on its stack, which builds the filter chain,
 * sets and reads back the two parameters, then streams until completion; a step that fails stops
 * the ones after it. Meanwhile FrameChecker, called by the grabber on the streaming thread, works
 * out the expected bytes of a frame and keeps a count and a short list of problems under its own
 * lock. Run merges that list into the result, and the destructor releases the filters afterwards.
 */
#include "graph_run.h"

#include "effect/guids.h"
#include "effect_model.h"
#include "push_source.h"

#include <dmodshow.h>
#include <medparam.h>
#include <qedit.h>

#include <cstdio>
#include <mutex>

namespace lumisect::e2e {
namespace {

// The system's headers declare neither; the values are published.
constexpr CLSID kSampleGrabber = {
    0xC1F400A0, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};
constexpr CLSID kNullRenderer = {
    0xC1F400A4, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};

// Eight digits with leading zeros, so E_FAIL reads 0x80004005. With the terminator that takes 11
// of the 16 chars.
std::string Hex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
    return text;
}

// Nulls the pointer as well, so a second call on the same variable does nothing and an interface
// that was never obtained needs no test by the caller.
template <typename T> void SafeRelease(T*& p) {
    if (p)
        p->Release();
    p = nullptr;
}

// Checks every sample the grabber sees, on the streaming thread.
class FrameChecker final : public ISampleGrabberCB {
public:
    FrameChecker(const GraphRun& run)
        : m_run(run), m_lineBytes(LineBytes(run.width)),
          m_frameBytes(m_lineBytes * static_cast<std::uint32_t>(run.height)),
          m_start(ProcessStart(run.scale, run.width)), m_mask(LumaMask(run.intensity)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        // Other interfaces are refused. No AddRef follows a match, because the count here is a
        // constant and the object's lifetime is its owner's.
        if (!IsEqualGUID(riid, IID_IUnknown) && !IsEqualGUID(riid, IID_ISampleGrabberCB))
            return E_NOINTERFACE;
        *ppv = static_cast<ISampleGrabberCB*>(this);
        return S_OK;
    }
    // Lives on the stack of RunGraph, past the graph's release.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    // Returns S_OK even for a bad frame, so that the stream goes on and the frames after it are
    // counted and compared too.
    HRESULT STDMETHODCALLTYPE SampleCB(double, IMediaSample* sample) override {
        std::lock_guard<std::mutex> held(m_lock);
        // The count includes surplus frames, so Received can exceed the number sent and Stream
        // then reports the mismatch as well. The value before the increment is the frame's index,
        // which the expected times and bytes are worked out from.
        const std::uint32_t frame = m_received++;
        if (frame >= m_run.frames) {
            Note("more frames than the source sent");
            return S_OK;
        }
        REFERENCE_TIME start = -1, stop = -1;
        const HRESULT timed = sample->GetTime(&start, &stop);
        // Frames follow each other without a gap: frame 3 must run from 3 to 4 times
        // kFrameDuration. The test below asks for exactly S_OK, because GetTime has a success code
        // for a sample that carries no stop time.
        const REFERENCE_TIME sent = static_cast<REFERENCE_TIME>(frame) * kFrameDuration;
        if (timed != S_OK || start != sent || stop != sent + kFrameDuration)
            Note("frame " + std::to_string(frame) + ": times " + Hex(timed) + " " +
                 std::to_string(start) + ".." + std::to_string(stop) + ", sent " +
                 std::to_string(sent) + ".." + std::to_string(sent + kFrameDuration));
        BYTE* data = nullptr;
        const LONG length = sample->GetActualDataLength();
        // The length must match before the loop below, which reads m_frameBytes bytes from data
        // whatever the sample holds.
        if (FAILED(sample->GetPointer(&data)) || length != static_cast<LONG>(m_frameBytes)) {
            Note("frame " + std::to_string(frame) + ": " + std::to_string(length) + " bytes");
            return S_OK;
        }
        for (std::uint32_t i = 0; i < m_frameBytes; ++i) {
            // The expected byte depends on its place in the line as well as on the source byte. If
            // a line holds 128 bytes, byte 130 of the frame is byte 2 of the second line.
            const BYTE want = ExpectedByte(SourceByte(frame, i), i % m_lineBytes, m_start, m_mask);
            if (data[i] != want) {
                Note("frame " + std::to_string(frame) + " byte " + std::to_string(i) + ": " +
                     std::to_string(data[i]) + ", expected " + std::to_string(want));
                // One wrong byte is enough for this frame; going on would fill the short problem
                // list with its neighbours.
                break;
            }
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE BufferCB(double, BYTE*, LONG) override { return E_NOTIMPL; }

    std::uint32_t Received() {
        std::lock_guard<std::mutex> held(m_lock);
        return m_received;
    }
    std::vector<std::string> Problems() {
        std::lock_guard<std::mutex> held(m_lock);
        return m_problems;
    }

private:
    // The first few problems tell the story.
    void Note(std::string problem) {
        // Takes no lock itself: SampleCB calls it with m_lock held, and a std::mutex must not be
        // locked twice by one thread.
        if (m_problems.size() < 5)
            m_problems.push_back(std::move(problem));
    }

    const GraphRun& m_run;
    // The order of declaration matters, since m_frameBytes is initialised from m_lineBytes.
    const std::uint32_t m_lineBytes, m_frameBytes, m_start;
    const std::uint8_t m_mask;
    // Guards m_received and m_problems, which the streaming thread writes and the thread that runs
    // the graph reads.
    std::mutex m_lock;
    std::uint32_t m_received = 0;
    std::vector<std::string> m_problems;
};

// The pin comes back with the reference the enumerator gave it, which the caller must release.
// Null means that the filter has no pin of that direction or that its pins could not be
// enumerated.
IPin* FirstPin(IBaseFilter* filter, PIN_DIRECTION wanted) {
    IEnumPins* pins = nullptr;
    if (FAILED(filter->EnumPins(&pins)))
        return nullptr;
    IPin* found = nullptr;
    IPin* pin = nullptr;
    while (!found && pins->Next(1, &pin, nullptr) == S_OK) {
        PIN_DIRECTION direction;
        if (SUCCEEDED(pin->QueryDirection(&direction)) && direction == wanted)
            found = pin;
        else
            pin->Release();
    }
    pins->Release();
    return found;
}

// Waits for EC_COMPLETE, dispatching window messages meanwhile as a
// single-threaded apartment must.
HRESULT WaitForCompletion(IMediaEvent* events, unsigned long timeoutMs, std::string* why) {
    OAEVENT handle = 0;
    HRESULT hr = events->GetEventHandle(&handle);
    if (FAILED(hr)) {
        *why = "GetEventHandle " + Hex(hr);
        return hr;
    }
    // A 64-bit tick count does not wrap in practice, so deadline and now can be compared directly.
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
        long code = 0;
        LONG_PTR first = 0, second = 0;
        // A timeout of 0 makes GetEvent return at once, and the loop empties the queue before the
        // thread sleeps again. Events other than completion and the three failures are freed and
        // passed over.
        while (events->GetEvent(&code, &first, &second, 0) == S_OK) {
            events->FreeEventParams(code, first, second);
            if (code == EC_COMPLETE)
                return S_OK;
            // These end the stream without an EC_COMPLETE, so waiting on would only use up the
            // time allowed.
            if (code == EC_ERRORABORT || code == EC_USERABORT || code == EC_STREAM_ERROR_STOPPED) {
                *why = "graph event " + std::to_string(code) + " " + Hex(first);
                return E_FAIL;
            }
        }
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) {
            *why = "no EC_COMPLETE within the time allowed";
            return E_ABORT;
        }
        const HANDLE waitFor = reinterpret_cast<HANDLE>(handle);
        // Wakes for a graph event, for a window message or at the deadline, whichever comes first.
        // The return value is not needed, because the next round looks at both queues and the
        // clock again. Since now is below deadline here, the difference cannot underflow.
        MsgWaitForMultipleObjects(1, &waitFor, FALSE, static_cast<DWORD>(deadline - now),
                                  QS_ALLINPUT);
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
}

// Holds one reference to each interface it obtains, in members that start as null, so the
// destructor can clean up after a build that stopped halfway.
class Graph {
public:
    explicit Graph(const GraphRun& run) : m_run(run), m_checker(run) {}
    // The grabber lets go of the callback before it is released, because m_checker is a member and
    // dies with this object. The graph builder goes last, after the filters that were added to it.
    ~Graph() {
        SafeRelease(m_params);
        if (m_grabber)
            m_grabber->SetCallback(nullptr, 0);
        SafeRelease(m_grabber);
        SafeRelease(m_renderer);
        SafeRelease(m_grabberFilter);
        SafeRelease(m_wrapper);
        SafeRelease(m_source);
        SafeRelease(m_builder);
    }

    GraphResult Run(const std::function<void()>& whileBuilt) {
        // The chain stops at the first step that returns false, so whileBuilt runs only after a
        // complete stream, and an empty function is skipped. Wrong bytes or times do not hold it
        // back: they are in the checker's list, which is read afterwards.
        if (Build() && SetParameters() && Stream() && whileBuilt)
            whileBuilt();
        m_result.received = m_checker.Received();
        for (std::string& problem : m_checker.Problems())
            m_result.failures.push_back(std::move(problem));
        return m_result;
    }

private:
    // Always returns false, so a caller can record the failure and leave in one statement, or
    // write it after || behind a success test.
    bool Fail(const std::string& what, HRESULT hr) {
        m_result.failures.push_back(what + ": " + Hex(hr));
        return false;
    }

    // The new filter goes straight into the caller's member, so it is released by the destructor
    // even when adding it to the graph fails.
    bool Add(const CLSID& clsid, const wchar_t* name, IBaseFilter** filter, const char* what) {
        HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                      reinterpret_cast<void**>(filter));
        if (FAILED(hr))
            return Fail(std::string("creating the ") + what, hr);
        hr = m_builder->AddFilter(*filter, name);
        return SUCCEEDED(hr) || Fail(std::string("adding the ") + what, hr);
    }

    bool Connect(IBaseFilter* from, IBaseFilter* to, const AM_MEDIA_TYPE* type, const char* what) {
        IPin* out = FirstPin(from, PINDIR_OUTPUT);
        IPin* in = FirstPin(to, PINDIR_INPUT);
        // A missing pin on either side becomes E_NOINTERFACE. ConnectDirect puts no other filter
        // between the two, so the effect gets exactly what the source sends.
        const HRESULT hr = out && in ? m_builder->ConnectDirect(out, in, type) : E_NOINTERFACE;
        SafeRelease(out);
        SafeRelease(in);
        return SUCCEEDED(hr) || Fail(std::string("connecting ") + what, hr);
    }

    bool Build() {
        HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IGraphBuilder, reinterpret_cast<void**>(&m_builder));
        if (FAILED(hr))
            return Fail("creating the filter graph", hr);
        m_source = new PushSource(m_run.width, m_run.height, m_run.frames);
        hr = m_builder->AddFilter(m_source, L"Source");
        if (FAILED(hr))
            return Fail("AddFilter source", hr);

        if (!Add(CLSID_DMOWrapperFilter, L"Lumisect", &m_wrapper, "DMO Wrapper Filter"))
            return false;
        // The wrapper is an empty shell until Init tells it which DMO to host, so this has to come
        // before its pins are looked for and connected.
        IDMOWrapperFilter* init = nullptr;
        hr = m_wrapper->QueryInterface(IID_IDMOWrapperFilter, reinterpret_cast<void**>(&init));
        if (SUCCEEDED(hr)) {
            hr = init->Init(ids::CLSID_Lumisect, ids::DMOCATEGORY_VIDEO_EFFECT);
            init->Release();
        }
        if (FAILED(hr))
            return Fail("IDMOWrapperFilter::Init with the effect", hr);

        if (!Add(kSampleGrabber, L"Grabber", &m_grabberFilter, "Sample Grabber"))
            return false;
        hr = m_grabberFilter->QueryInterface(IID_ISampleGrabber,
                                             reinterpret_cast<void**>(&m_grabber));
        if (FAILED(hr))
            return Fail("ISampleGrabber", hr);
        // Only the major type and subtype are filled in, which leaves the frame size and format
        // open while holding the connection to YUY2 video.
        AM_MEDIA_TYPE wanted = {};
        wanted.majortype = MEDIATYPE_Video;
        wanted.subtype = MEDIASUBTYPE_YUY2;
        m_grabber->SetMediaType(&wanted);
        m_grabber->SetBufferSamples(FALSE);
        m_grabber->SetOneShot(FALSE);
        // The 0 selects SampleCB, which gets the media sample with its time stamps; BufferCB would
        // get only the bytes and a time.
        hr = m_grabber->SetCallback(&m_checker, 0);
        if (FAILED(hr))
            return Fail("ISampleGrabber::SetCallback", hr);
        if (!Add(kNullRenderer, L"Null", &m_renderer, "Null Renderer"))
            return false;

        // Connected from the source downwards, since what a transform can offer at its output
        // depends on the type set at its input. The source's own type is demanded for the first
        // link; the others are left to the filters.
        if (!Connect(m_source, m_wrapper, &m_source->Type(), "source to wrapper") ||
            !Connect(m_wrapper, m_grabberFilter, nullptr, "wrapper to grabber") ||
            !Connect(m_grabberFilter, m_renderer, nullptr, "grabber to renderer"))
            return false;
        AM_MEDIA_TYPE seen = {};
        hr = m_grabber->GetConnectedMediaType(&seen);
        if (FAILED(hr))
            return Fail("GetConnectedMediaType", hr);
        // SampleCB expects frames of one size, equal to the source's, so another subtype or a
        // different sample size is caught here before streaming. The answer is taken before the
        // format block and pUnk are given up, as GetConnectedMediaType hands both to the caller.
        const bool fixedYuy2 = IsEqualGUID(seen.subtype, MEDIASUBTYPE_YUY2) &&
                               seen.bFixedSizeSamples &&
                               seen.lSampleSize == m_source->Type().lSampleSize;
        CoTaskMemFree(seen.pbFormat);
        SafeRelease(seen.pUnk);
        if (!fixedYuy2)
            return Fail("the effect's output is not the source's fixed-size YUY2", E_FAIL);
        return true;
    }

    // Through the wrapper, which hands out the interfaces of the object it
    // aggregates.
    bool SetParameters() {
        HRESULT hr =
            m_wrapper->QueryInterface(ids::IID_IMediaParams, reinterpret_cast<void**>(&m_params));
        if (FAILED(hr))
            return Fail("IMediaParams through the wrapper", hr);
        // The position is the parameter index: 0 is the scale and 1 the intensity, in this array
        // and in initial.
        const MP_DATA wanted[2] = {static_cast<MP_DATA>(m_run.scale),
                                   static_cast<MP_DATA>(m_run.intensity)};
        const std::int32_t initial[2] = {m_run.initialScale, m_run.initialIntensity};
        for (DWORD index = 0; index < 2; ++index) {
            // The starting value is read before SetParam overwrites it. With an initial value of
            // -1 the comparison is skipped, and so is a failure of this first GetParam.
            MP_DATA before = -1;
            hr = m_params->GetParam(index, &before);
            if (initial[index] >= 0 && (FAILED(hr) || before != initial[index]))
                return Fail("the effect starts with parameter " + std::to_string(index) + " at " +
                                std::to_string(before) + ", not the stored " +
                                std::to_string(initial[index]),
                            hr);
            hr = m_params->SetParam(index, wanted[index]);
            if (FAILED(hr))
                return Fail("SetParam " + std::to_string(index), hr);
            // Reading back shows that the effect kept the value unchanged rather than merely
            // accepting the call.
            MP_DATA read = -1;
            hr = m_params->GetParam(index, &read);
            if (FAILED(hr) || read != wanted[index])
                return Fail("GetParam " + std::to_string(index) + " gives " + std::to_string(read),
                            hr);
        }
        return true;
    }

    bool Stream() {
        // No clock: the renderer takes every frame as it comes rather than
        // at its presentation time.
        IMediaFilter* timing = nullptr;
        HRESULT hr = m_builder->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(&timing));
        if (SUCCEEDED(hr)) {
            hr = timing->SetSyncSource(nullptr);
            timing->Release();
        }
        if (FAILED(hr))
            return Fail("SetSyncSource", hr);

        IMediaControl* control = nullptr;
        IMediaEvent* events = nullptr;
        m_builder->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
        m_builder->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&events));
        // The two results above are not looked at; the null pointers they leave on failure are
        // tested here instead.
        if (!control || !events) {
            SafeRelease(control);
            SafeRelease(events);
            return Fail("IMediaControl and IMediaEvent", E_NOINTERFACE);
        }
        // From here a failure is recorded without leaving, so that the graph is stopped, both
        // interfaces are released and the counts below are still compared.
        bool ok = true;
        hr = control->Run();
        if (FAILED(hr)) {
            ok = Fail("IMediaControl::Run", hr);
        } else {
            std::string why;
            if (FAILED(WaitForCompletion(events, m_run.timeoutMs, &why)))
                ok = Fail(why, E_FAIL);
        }
        // Stopping comes before the counts are read, so no more samples are on their way while
        // they are compared.
        hr = control->Stop();
        if (FAILED(hr))
            ok = Fail("IMediaControl::Stop", hr);
        control->Release();
        events->Release();

        if (m_source->StreamResult() != S_OK || !m_source->SentEndOfStream())
            ok = Fail("the source's stream ended with " + std::to_string(m_source->Delivered()) +
                          " frames delivered",
                      m_source->StreamResult());
        // Completion alone does not prove that the frames arrived: a filter may drop some and
        // still pass on the end of the stream.
        if (m_checker.Received() != m_run.frames)
            ok = Fail("the grabber saw " + std::to_string(m_checker.Received()) + " of " +
                          std::to_string(m_run.frames) + " frames",
                      E_FAIL);
        return ok;
    }

    const GraphRun& m_run;
    FrameChecker m_checker;
    GraphResult m_result;
    IGraphBuilder* m_builder = nullptr;
    PushSource* m_source = nullptr;
    IBaseFilter* m_wrapper = nullptr;
    IBaseFilter* m_grabberFilter = nullptr;
    ISampleGrabber* m_grabber = nullptr;
    IBaseFilter* m_renderer = nullptr;
    IMediaParams* m_params = nullptr;
};

} // namespace

GraphResult RunGraph(const GraphRun& run, const std::function<void()>& whileBuilt) {
    // The destructor runs before the caller continues, so the filters are already released when
    // the result is looked at.
    Graph graph(run);
    return graph.Run(whileBuilt);
}

void MakeAndReleaseEmptyGraph() {
    IGraphBuilder* builder = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IGraphBuilder, reinterpret_cast<void**>(&builder))))
        builder->Release();
}

} // namespace lumisect::e2e

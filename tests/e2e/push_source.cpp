/*
 * Feeds a DirectShow graph a fixed number of generated YUY2 frames through a filter with one
 * output pin. Connecting the pin settles the peer, its input interface and an allocator; leaving
 * Stopped commits that allocator and starts a thread that fills samples and passes them downstream
 * until the frames run out, a call fails or a stop is requested. Stopping sets a flag, decommits
 * the allocator and joins the thread, in that order. The pin forwards its reference counting to
 * the filter and takes the filter's lock to connect or disconnect.
 */
#include "push_source.h"

#include "effect_model.h"
#include "support/video_type.h"

#include <cstring>
#include <cwchar>

namespace lumisect::e2e {
namespace {

bool SameGuid(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

WCHAR* CoTaskText(const WCHAR* text) {
    // The terminating null is counted too: "out" needs 4 characters, 8 bytes.
    const size_t bytes = (std::wcslen(text) + 1) * sizeof(WCHAR);
    auto* copy = static_cast<WCHAR*>(CoTaskMemAlloc(bytes));
    if (copy)
        std::memcpy(copy, text, bytes);
    return copy;
}

// A deep copy whose format block the task allocator owns.
HRESULT CopyType(const AM_MEDIA_TYPE& from, AM_MEDIA_TYPE* to) {
    *to = from;
    // The assignment also copied the source's pointers. Clearing them first means a failed
    // allocation cannot leave the copy pointing at a block it does not own.
    to->pUnk = nullptr;
    to->pbFormat = nullptr;
    if (from.cbFormat) {
        to->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(from.cbFormat));
        if (!to->pbFormat)
            return E_OUTOFMEMORY;
        std::memcpy(to->pbFormat, from.pbFormat, from.cbFormat);
    }
    return S_OK;
}

// Lists one item of the filter's: its pin, or its pin's type. Holds the
// filter while it exists.
template <typename Interface, typename Item> class OneItemEnum final : public Interface {
public:
    using Produce = HRESULT (*)(PushSource& filter, Item* item);

    OneItemEnum(PushSource& filter, const IID& iid, Produce produce, ULONG position)
        : m_filter(filter), m_iid(iid), m_produce(produce), m_position(position) {
        m_filter.AddRef();
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (!SameGuid(riid, IID_IUnknown) && !SameGuid(riid, m_iid))
            return E_NOINTERFACE;
        *ppv = static_cast<Interface*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --m_refs;
        if (left == 0) {
            // This may be the filter's last reference, so m_filter must not be used after it.
            m_filter.Release();
            delete this;
        }
        return left;
    }
    HRESULT STDMETHODCALLTYPE Next(ULONG count, Item* items, ULONG* fetched) override {
        // fetched may be null only when at most one item is asked for; the return value then tells
        // the caller whether it got one.
        if (!items || (count > 1 && !fetched))
            return E_POINTER;
        ULONG got = 0;
        if (count > 0 && m_position == 0) {
            const HRESULT hr = m_produce(m_filter, &items[0]);
            // The position has not moved yet, so a failed Next can be tried again.
            if (FAILED(hr))
                return hr;
            got = 1;
            m_position = 1;
        }
        if (fetched)
            *fetched = got;
        // Asking for 3 items at the start yields one and S_FALSE; asking for 0 yields S_OK.
        return got == count ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
        const ULONG next = m_position + count;
        // The position is held at 1, the end. From the start, Skip(1) gives S_OK and Skip(2) gives
        // S_FALSE, and both leave it at 1.
        m_position = next > 1 ? 1 : next;
        return next <= 1 ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Reset() override {
        m_position = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(Interface** copy) override {
        if (!copy)
            return E_POINTER;
        *copy = new OneItemEnum(m_filter, m_iid, m_produce, m_position);
        return S_OK;
    }

private:
    std::atomic<ULONG> m_refs{1};
    PushSource& m_filter;
    // Kept by reference, so the IID must outlive the enumerator; EnumPins and EnumMediaTypes pass
    // the system's constants.
    const IID& m_iid;
    Produce m_produce;
    // 0 while the item is still to be handed out, 1 once it is past.
    ULONG m_position;
};

// The added reference belongs to whoever called Next, and through the pin it keeps the whole
// filter alive.
HRESULT ProducePin(PushSource& filter, IPin** pin) {
    *pin = filter.OutputPin();
    (*pin)->AddRef();
    return S_OK;
}

HRESULT ProduceType(PushSource& filter, AM_MEDIA_TYPE** type) {
    *type = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (!*type)
        return E_OUTOFMEMORY;
    const HRESULT hr = CopyType(filter.Type(), *type);
    if (FAILED(hr)) {
        // CopyType fails only when it gets no format block, so the outer structure is all there is
        // to free.
        CoTaskMemFree(*type);
        *type = nullptr;
    }
    return hr;
}

constexpr const WCHAR* kPinName = L"out";

} // namespace

// The format goes into the caller's storage and pbFormat points there, so the result does not lean
// on the local yuy2. That storage must outlive the returned type, and the type must not be freed
// as if the task allocator owned its format.
AM_MEDIA_TYPE Yuy2Type(std::int32_t width, std::int32_t height, VIDEOINFOHEADER* format) {
    const testing::VideoType yuy2(
        {.width = width, .height = height, .frameDuration = kFrameDuration});
    std::memcpy(format, yuy2.get()->pbFormat, sizeof *format);
    // The graph's record and the media object's are the same structure.
    static_assert(sizeof(AM_MEDIA_TYPE) == sizeof(DMO_MEDIA_TYPE));
    AM_MEDIA_TYPE type;
    std::memcpy(&type, yuy2.get(), sizeof type);
    type.pbFormat = reinterpret_cast<BYTE*>(format);
    return type;
}

// ---- the pin ----

HRESULT STDMETHODCALLTYPE PushSourcePin::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (!SameGuid(riid, IID_IUnknown) && !SameGuid(riid, IID_IPin))
        return E_NOINTERFACE;
    *ppv = static_cast<IPin*>(this);
    AddRef();
    return S_OK;
}

// The pin lives as long as its filter.
ULONG STDMETHODCALLTYPE PushSourcePin::AddRef() {
    return m_filter.AddRef();
}
ULONG STDMETHODCALLTYPE PushSourcePin::Release() {
    return m_filter.Release();
}

// Offers the filter's one type, then asks the receiving pin for IMemInputPin and settles an
// allocator. The pin's own members are set only once their step has succeeded, and a failure after
// ReceiveConnection disconnects the other side so that it is not left half connected. The lock is
// held throughout, so a receiving pin must not call back into methods here that take it, such as
// ConnectedTo.
HRESULT STDMETHODCALLTYPE PushSourcePin::Connect(IPin* receivePin, const AM_MEDIA_TYPE* pmt) {
    if (!receivePin)
        return E_POINTER;
    std::lock_guard<std::mutex> held(m_filter.m_lock);
    if (m_peer)
        return VFW_E_ALREADY_CONNECTED;
    if (m_filter.m_state != State_Stopped)
        return VFW_E_NOT_STOPPED;
    // A partial type names a major type or subtype to match, or none.
    const AM_MEDIA_TYPE& ours = m_filter.m_type;
    // GUID_NULL in either field means no preference, as does a null pmt. The format block is not
    // compared here.
    if (pmt &&
        ((!SameGuid(pmt->majortype, GUID_NULL) && !SameGuid(pmt->majortype, ours.majortype)) ||
         (!SameGuid(pmt->subtype, GUID_NULL) && !SameGuid(pmt->subtype, ours.subtype))))
        return VFW_E_TYPE_NOT_ACCEPTED;

    HRESULT hr = receivePin->ReceiveConnection(this, &ours);
    if (FAILED(hr))
        return hr;
    IMemInputPin* input = nullptr;
    hr = receivePin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&input));
    if (SUCCEEDED(hr)) {
        hr = DecideAllocator(input);
        if (FAILED(hr))
            input->Release();
    }
    if (FAILED(hr)) {
        receivePin->Disconnect();
        return hr;
    }
    m_peer = receivePin;
    m_peer->AddRef();
    // The reference from QueryInterface passes to the pin; ReleaseConnection gives it back.
    m_input = input;
    return S_OK;
}

// The downstream pin's allocator when it has one that fits, else one of the
// system's; room for a whole frame in each buffer either way.
HRESULT PushSourcePin::DecideAllocator(IMemInputPin* input) {
    // The result of GetAllocatorRequirements is ignored, since a pin need not have any. The zeros
    // then stand, and the lines below turn them into 3 buffers of one frame each with alignment 1.
    ALLOCATOR_PROPERTIES wanted = {};
    input->GetAllocatorRequirements(&wanted);
    ALLOCATOR_PROPERTIES props = wanted;
    props.cBuffers = wanted.cBuffers > 3 ? wanted.cBuffers : 3;
    const LONG frame = static_cast<LONG>(m_filter.m_frameBytes);
    props.cbBuffer = wanted.cbBuffer > frame ? wanted.cbBuffer : frame;
    props.cbAlign = wanted.cbAlign > 0 ? wanted.cbAlign : 1;

    // SetProperties may grant less than was asked, so the actual buffer size is checked against a
    // frame. On success the caller's allocator reference moves to m_allocator; on false the caller
    // still owns it and must release it. FALSE tells the input pin that the samples are not
    // read-only.
    const auto tryAllocator = [&](IMemAllocator* allocator) {
        ALLOCATOR_PROPERTIES actual = {};
        if (FAILED(allocator->SetProperties(&props, &actual)) || actual.cbBuffer < frame ||
            FAILED(input->NotifyAllocator(allocator, FALSE)))
            return false;
        m_allocator = allocator;
        return true;
    };
    IMemAllocator* allocator = nullptr;
    if (SUCCEEDED(input->GetAllocator(&allocator))) {
        if (tryAllocator(allocator))
            return S_OK;
        allocator->Release();
        allocator = nullptr;
    }
    const HRESULT hr = CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER,
                                        IID_IMemAllocator, reinterpret_cast<void**>(&allocator));
    if (FAILED(hr))
        return hr;
    if (tryAllocator(allocator))
        return S_OK;
    allocator->Release();
    return VFW_E_NO_ALLOCATOR;
}

HRESULT STDMETHODCALLTYPE PushSourcePin::ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) {
    return E_UNEXPECTED; // an output pin
}

// Each pointer is tested by itself and then cleared, so this also works on a pin that was never
// connected or is already released. It takes no lock because Disconnect already holds it.
void PushSourcePin::ReleaseConnection() {
    if (m_allocator)
        m_allocator->Release();
    if (m_input)
        m_input->Release();
    if (m_peer)
        m_peer->Release();
    m_allocator = nullptr;
    m_input = nullptr;
    m_peer = nullptr;
}

HRESULT STDMETHODCALLTYPE PushSourcePin::Disconnect() {
    std::lock_guard<std::mutex> held(m_filter.m_lock);
    // Stream uses the connection's pointers without the lock. Stop joins its thread before it sets
    // State_Stopped, which is why a connection may be dropped in that state only.
    if (m_filter.m_state != State_Stopped)
        return VFW_E_NOT_STOPPED;
    if (!m_peer)
        return S_FALSE;
    ReleaseConnection();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE PushSourcePin::ConnectedTo(IPin** pin) {
    if (!pin)
        return E_POINTER;
    std::lock_guard<std::mutex> held(m_filter.m_lock);
    *pin = m_peer;
    if (!m_peer)
        return VFW_E_NOT_CONNECTED;
    m_peer->AddRef();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE PushSourcePin::ConnectionMediaType(AM_MEDIA_TYPE* pmt) {
    if (!pmt)
        return E_POINTER;
    std::lock_guard<std::mutex> held(m_filter.m_lock);
    if (!m_peer) {
        *pmt = {};
        return VFW_E_NOT_CONNECTED;
    }
    // The caller receives its own format block and has to free it with CoTaskMemFree.
    return CopyType(m_filter.m_type, pmt);
}

HRESULT STDMETHODCALLTYPE PushSourcePin::QueryPinInfo(PIN_INFO* info) {
    if (!info)
        return E_POINTER;
    info->pFilter = &m_filter;
    // The caller must release pFilter.
    m_filter.AddRef();
    info->dir = PINDIR_OUTPUT;
    std::wcsncpy(info->achName, kPinName, MAX_PIN_NAME - 1);
    // wcsncpy writes no terminator when the source fills the space it is given.
    info->achName[MAX_PIN_NAME - 1] = L'\0';
    return S_OK;
}

HRESULT STDMETHODCALLTYPE PushSourcePin::QueryDirection(PIN_DIRECTION* direction) {
    if (!direction)
        return E_POINTER;
    *direction = PINDIR_OUTPUT;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE PushSourcePin::QueryId(LPWSTR* id) {
    if (!id)
        return E_POINTER;
    *id = CoTaskText(kPinName);
    return *id ? S_OK : E_OUTOFMEMORY;
}

// Accepts a type whose GUIDs and bitmap header equal the filter's; a different frame duration or
// source rectangle does not matter. The format type and size are tested before pbFormat is read as
// a VIDEOINFOHEADER. No lock is taken, so a receiving pin can ask this while Connect holds it.
HRESULT STDMETHODCALLTYPE PushSourcePin::QueryAccept(const AM_MEDIA_TYPE* pmt) {
    if (!pmt)
        return E_POINTER;
    const AM_MEDIA_TYPE& ours = m_filter.m_type;
    return SameGuid(pmt->majortype, ours.majortype) && SameGuid(pmt->subtype, ours.subtype) &&
                   SameGuid(pmt->formattype, ours.formattype) &&
                   pmt->cbFormat >= sizeof(VIDEOINFOHEADER) &&
                   std::memcmp(&reinterpret_cast<const VIDEOINFOHEADER*>(pmt->pbFormat)->bmiHeader,
                               &m_filter.m_format.bmiHeader, sizeof(BITMAPINFOHEADER)) == 0
               ? S_OK
               : S_FALSE;
}

HRESULT STDMETHODCALLTYPE PushSourcePin::EnumMediaTypes(IEnumMediaTypes** types) {
    if (!types)
        return E_POINTER;
    *types = new OneItemEnum<IEnumMediaTypes, AM_MEDIA_TYPE*>(m_filter, IID_IEnumMediaTypes,
                                                              ProduceType, 0);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE PushSourcePin::QueryInternalConnections(IPin**, ULONG*) {
    return E_NOTIMPL;
}

// The calls below travel downstream, into input pins only.
HRESULT STDMETHODCALLTYPE PushSourcePin::EndOfStream() {
    return E_UNEXPECTED;
}
HRESULT STDMETHODCALLTYPE PushSourcePin::BeginFlush() {
    return E_UNEXPECTED;
}
HRESULT STDMETHODCALLTYPE PushSourcePin::EndFlush() {
    return E_UNEXPECTED;
}
HRESULT STDMETHODCALLTYPE PushSourcePin::NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) {
    return E_UNEXPECTED;
}

// ---- the filter ----

PushSource::PushSource(std::int32_t width, std::int32_t height, std::uint32_t frames)
    : m_frames(frames), m_frameBytes(LineBytes(width) * static_cast<std::uint32_t>(height)),
      m_type(Yuy2Type(width, height, &m_format)), m_pin(*this) {}

// The thread must have ended before the connection goes, because Stream still uses the pin's peer,
// input and allocator.
PushSource::~PushSource() {
    StopStreaming();
    m_pin.ReleaseConnection();
    if (m_clock)
        m_clock->Release();
}

HRESULT STDMETHODCALLTYPE PushSource::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    // These interfaces form a single inheritance chain ending in IBaseFilter, so one pointer
    // serves them all.
    if (!SameGuid(riid, IID_IUnknown) && !SameGuid(riid, IID_IPersist) &&
        !SameGuid(riid, IID_IMediaFilter) && !SameGuid(riid, IID_IBaseFilter))
        return E_NOINTERFACE;
    *ppv = static_cast<IBaseFilter*>(this);
    AddRef();
    return S_OK;
}

ULONG STDMETHODCALLTYPE PushSource::AddRef() {
    return ++m_refs;
}

ULONG STDMETHODCALLTYPE PushSource::Release() {
    const ULONG left = --m_refs;
    if (left == 0)
        delete this;
    return left;
}

HRESULT STDMETHODCALLTYPE PushSource::GetClassID(CLSID* clsid) {
    if (!clsid)
        return E_POINTER;
    *clsid = GUID_NULL; // not a registered class
    return S_OK;
}

void PushSource::StopStreaming() {
    {
        // The lock covers the flag alone. Stream takes the same lock before each frame, so joining
        // while holding it would deadlock.
        std::lock_guard<std::mutex> held(m_lock);
        m_stopping = true;
    }
    // Decommitting makes a GetBuffer that waits for a free buffer give up.
    if (m_pin.m_allocator)
        m_pin.m_allocator->Decommit();
    // The flag is looked at only between frames, so the join also waits for a Receive in progress
    // to return. After it the thread is no longer joinable: a second stop passes straight through,
    // and a later Pause can start a new thread.
    if (m_thread.joinable())
        m_thread.join();
}

HRESULT STDMETHODCALLTYPE PushSource::Stop() {
    StopStreaming();
    std::lock_guard<std::mutex> held(m_lock);
    m_state = State_Stopped;
    return S_OK;
}

// Leaving Stopped starts the stream, as sources do: the renderer needs a
// first frame to complete its pause, which IMediaControl::Run waits for
// before it runs the filters. Frames then flow as the graph lets them.
HRESULT PushSource::PauseLocked() {
    // The caller holds m_lock. Without a connection only the state changes, and going from Running
    // back to Paused leaves the thread as it is.
    if (m_state == State_Stopped && m_pin.m_allocator) {
        // This has to precede the thread, whose GetBuffer fails on an allocator that is not
        // committed.
        const HRESULT hr = m_pin.m_allocator->Commit();
        if (FAILED(hr))
            return hr;
        if (!m_thread.joinable() && m_pin.m_input) {
            // All of this is reset before the thread exists, so it cannot overwrite what Stream
            // records. E_PENDING stands until Stream stores its own result, and a restart begins
            // again at frame 0.
            m_stopping = false;
            m_delivered = 0;
            m_sentEndOfStream = false;
            m_streamResult = E_PENDING;
            m_thread = std::thread([this] { Stream(); });
        }
    }
    m_state = State_Paused;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE PushSource::Pause() {
    std::lock_guard<std::mutex> held(m_lock);
    return PauseLocked();
}

// The start time is not needed: samples carry stream times counted from 0, whenever the graph
// runs. A direct Run from Stopped goes through the same start as Pause.
HRESULT STDMETHODCALLTYPE PushSource::Run(REFERENCE_TIME) {
    std::lock_guard<std::mutex> held(m_lock);
    if (m_state == State_Stopped) {
        const HRESULT hr = PauseLocked();
        if (FAILED(hr))
            return hr;
    }
    m_state = State_Running;
    return S_OK;
}

void PushSource::Stream() {
    // COM is set up per thread, and this one is new; CoUninitialize at the end balances it.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const REFERENCE_TIME end = static_cast<REFERENCE_TIME>(m_frames) * kFrameDuration;
    m_pin.m_peer->NewSegment(0, end, 1.0);
    HRESULT hr = S_OK;
    for (std::uint32_t frame = 0; frame < m_frames; ++frame) {
        {
            std::lock_guard<std::mutex> held(m_lock);
            if (m_stopping) {
                // Any result other than S_OK keeps the end of stream from being sent below, so a
                // stopped stream does not pass for a complete one.
                hr = VFW_E_WRONG_STATE;
                break;
            }
        }
        IMediaSample* sample = nullptr;
        // Waits while downstream holds all the buffers, which is what paces this loop; it has no
        // timer of its own.
        hr = m_pin.m_allocator->GetBuffer(&sample, nullptr, nullptr, 0);
        if (FAILED(hr))
            break;
        BYTE* data = nullptr;
        sample->GetPointer(&data);
        for (std::uint32_t i = 0; i < m_frameBytes; ++i)
            data[i] = SourceByte(frame, i);
        sample->SetActualDataLength(static_cast<LONG>(m_frameBytes));
        // Frames follow each other without gaps: frame 2 runs from 2 to 3 times kFrameDuration,
        // and the last one stops at the segment's end.
        REFERENCE_TIME start = static_cast<REFERENCE_TIME>(frame) * kFrameDuration;
        REFERENCE_TIME stop = start + kFrameDuration;
        sample->SetTime(&start, &stop);
        sample->SetSyncPoint(TRUE);
        // Nothing comes before the first sample, so it alone is marked as a break in the stream.
        sample->SetDiscontinuity(frame == 0);
        hr = m_pin.m_input->Receive(sample);
        // Released whether or not it was accepted, or the buffer would never return to the
        // allocator.
        sample->Release();
        // Compared with S_OK rather than tested by FAILED, because Receive answers S_FALSE, a
        // success code, when downstream wants no more. Such a frame is not counted as delivered.
        if (hr != S_OK)
            break;
        ++m_delivered;
    }
    // Stored before the end of stream goes out, so S_OK here does not yet mean it was sent;
    // m_sentEndOfStream tells that, once the call has returned. With no frames at all the loop is
    // skipped and the end of stream follows at once.
    m_streamResult = hr;
    if (hr == S_OK) {
        m_pin.m_peer->EndOfStream();
        m_sentEndOfStream = true;
    }
    CoUninitialize();
}

// The timeout is ignored: Pause and Run set the new state before they return, so no transition is
// left to wait for.
HRESULT STDMETHODCALLTYPE PushSource::GetState(DWORD, FILTER_STATE* state) {
    if (!state)
        return E_POINTER;
    std::lock_guard<std::mutex> held(m_lock);
    *state = m_state;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE PushSource::SetSyncSource(IReferenceClock* clock) {
    std::lock_guard<std::mutex> held(m_lock);
    // Taken before the old clock is released, so that setting the same clock again cannot destroy
    // it. A null clock simply clears the old one.
    if (clock)
        clock->AddRef();
    if (m_clock)
        m_clock->Release();
    m_clock = clock;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE PushSource::GetSyncSource(IReferenceClock** clock) {
    if (!clock)
        return E_POINTER;
    std::lock_guard<std::mutex> held(m_lock);
    *clock = m_clock;
    // Having no clock is not an error: the caller gets null and S_OK.
    if (m_clock)
        m_clock->AddRef();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE PushSource::EnumPins(IEnumPins** pins) {
    if (!pins)
        return E_POINTER;
    *pins = new OneItemEnum<IEnumPins, IPin*>(*this, IID_IEnumPins, ProducePin, 0);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE PushSource::FindPin(LPCWSTR id, IPin** pin) {
    if (!id || !pin)
        return E_POINTER;
    *pin = nullptr;
    // The id is the text QueryId returns, so the two must keep using the same name.
    if (std::wcscmp(id, kPinName) != 0)
        return VFW_E_NOT_FOUND;
    *pin = &m_pin;
    m_pin.AddRef();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE PushSource::QueryFilterInfo(FILTER_INFO* info) {
    if (!info)
        return E_POINTER;
    std::lock_guard<std::mutex> held(m_lock);
    std::wcsncpy(info->achName, m_name, MAX_FILTER_NAME - 1);
    info->achName[MAX_FILTER_NAME - 1] = L'\0';
    info->pGraph = m_graph;
    // The caller must release pGraph when it is not null.
    if (m_graph)
        m_graph->AddRef();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE PushSource::JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) {
    std::lock_guard<std::mutex> held(m_lock);
    // Kept without a reference: the graph holds its filters, and a counted pointer back would keep
    // both alive for good. A null graph means the filter is leaving.
    m_graph = graph;
    m_name[0] = L'\0';
    if (name) {
        std::wcsncpy(m_name, name, MAX_FILTER_NAME - 1);
        m_name[MAX_FILTER_NAME - 1] = L'\0';
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE PushSource::QueryVendorInfo(LPWSTR*) {
    return E_NOTIMPL;
}

} // namespace lumisect::e2e

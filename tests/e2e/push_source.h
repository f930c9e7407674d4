// A source filter of our own for real filter graphs: one output pin that
// offers fixed-size YUY2, agrees on an allocator with the pin it connects to,
// and, once the graph is started, delivers its frames on a thread of its own,
// each with its time stamps, then end-of-stream.
#pragma once

#include "platform/com.h"

#include <dshow.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace lumisect::e2e {

// 25 frames a second, in 100 ns units.
constexpr REFERENCE_TIME kFrameDuration = 400000;

// The one fixed-size YUY2 type of a `width` x `height` picture. The format
// block is the caller's: `format` must outlive the type.
AM_MEDIA_TYPE Yuy2Type(std::int32_t width, std::int32_t height, VIDEOINFOHEADER* format);

class PushSource;

class PushSourcePin final : public IPin {
public:
    explicit PushSourcePin(PushSource& filter) : m_filter(filter) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE Connect(IPin* receivePin, const AM_MEDIA_TYPE* pmt) override;
    HRESULT STDMETHODCALLTYPE ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) override;
    HRESULT STDMETHODCALLTYPE Disconnect() override;
    HRESULT STDMETHODCALLTYPE ConnectedTo(IPin** pin) override;
    HRESULT STDMETHODCALLTYPE ConnectionMediaType(AM_MEDIA_TYPE* pmt) override;
    HRESULT STDMETHODCALLTYPE QueryPinInfo(PIN_INFO* info) override;
    HRESULT STDMETHODCALLTYPE QueryDirection(PIN_DIRECTION* direction) override;
    HRESULT STDMETHODCALLTYPE QueryId(LPWSTR* id) override;
    HRESULT STDMETHODCALLTYPE QueryAccept(const AM_MEDIA_TYPE* pmt) override;
    HRESULT STDMETHODCALLTYPE EnumMediaTypes(IEnumMediaTypes** types) override;
    HRESULT STDMETHODCALLTYPE QueryInternalConnections(IPin**, ULONG*) override;
    HRESULT STDMETHODCALLTYPE EndOfStream() override;
    HRESULT STDMETHODCALLTYPE BeginFlush() override;
    HRESULT STDMETHODCALLTYPE EndFlush() override;
    HRESULT STDMETHODCALLTYPE NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override;

private:
    friend class PushSource;
    HRESULT DecideAllocator(IMemInputPin* input);
    void ReleaseConnection();

    PushSource& m_filter;
    IPin* m_peer = nullptr;
    IMemInputPin* m_input = nullptr;
    IMemAllocator* m_allocator = nullptr;
};

class PushSource final : public IBaseFilter {
public:
    // Made with one reference, the caller's.
    PushSource(std::int32_t width, std::int32_t height, std::uint32_t frames);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE GetClassID(CLSID* clsid) override;
    HRESULT STDMETHODCALLTYPE Stop() override;
    HRESULT STDMETHODCALLTYPE Pause() override;
    HRESULT STDMETHODCALLTYPE Run(REFERENCE_TIME start) override;
    HRESULT STDMETHODCALLTYPE GetState(DWORD timeout, FILTER_STATE* state) override;
    HRESULT STDMETHODCALLTYPE SetSyncSource(IReferenceClock* clock) override;
    HRESULT STDMETHODCALLTYPE GetSyncSource(IReferenceClock** clock) override;
    HRESULT STDMETHODCALLTYPE EnumPins(IEnumPins** pins) override;
    HRESULT STDMETHODCALLTYPE FindPin(LPCWSTR id, IPin** pin) override;
    HRESULT STDMETHODCALLTYPE QueryFilterInfo(FILTER_INFO* info) override;
    HRESULT STDMETHODCALLTYPE JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) override;
    HRESULT STDMETHODCALLTYPE QueryVendorInfo(LPWSTR* info) override;

    IPin* OutputPin() { return &m_pin; }
    const AM_MEDIA_TYPE& Type() const { return m_type; }

    // What the streaming thread did: frames Receive took, the result that
    // ended it (S_OK after the last frame), and whether it sent end-of-stream.
    std::uint32_t Delivered() const { return m_delivered; }
    HRESULT StreamResult() const { return m_streamResult; }
    bool SentEndOfStream() const { return m_sentEndOfStream; }

private:
    friend class PushSourcePin;
    ~PushSource();
    HRESULT PauseLocked();
    void Stream();
    void StopStreaming();

    std::atomic<ULONG> m_refs{1};
    std::mutex m_lock; // state and connection
    FILTER_STATE m_state = State_Stopped;
    bool m_stopping = false;
    IFilterGraph* m_graph = nullptr; // not owned: the graph owns us
    IReferenceClock* m_clock = nullptr;
    WCHAR m_name[MAX_FILTER_NAME] = {};

    std::uint32_t m_frames;
    std::uint32_t m_frameBytes;
    VIDEOINFOHEADER m_format;
    AM_MEDIA_TYPE m_type;
    PushSourcePin m_pin;

    std::thread m_thread;
    std::atomic<std::uint32_t> m_delivered{0};
    std::atomic<HRESULT> m_streamResult{E_PENDING};
    std::atomic<bool> m_sentEndOfStream{false};
};

} // namespace lumisect::e2e

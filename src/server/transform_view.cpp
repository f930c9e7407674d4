#if defined(_WIN32)

#include "server/transform_view.h"

#include "effect/video_format.h"
#include "platform/abi_edge.h"
#include "platform/com_ptr.h"
#include "platform/published_ids.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace lumisect {
namespace {

constexpr DWORD kYuy2Fourcc = 0x32595559;

// A YUY2 picture as a stream type describes it; `stride` is signed, negative
// for a bottom-up picture.
struct Picture {
    UINT32 width = 0;
    UINT32 height = 0;
    LONG stride = 0;

    DWORD LineBytes() const { return 2 * width; }
    DWORD AbsStride() const { return static_cast<DWORD>(stride < 0 ? -stride : stride); }
};

bool ReadPicture(IMFMediaType* type, Picture* picture) {
    GUID major = GUID_NULL, subtype = GUID_NULL;
    UINT64 size = 0;
    if (FAILED(type->GetGUID(MF_MT_MAJOR_TYPE, &major)) ||
        FAILED(type->GetGUID(MF_MT_SUBTYPE, &subtype)) ||
        FAILED(type->GetUINT64(MF_MT_FRAME_SIZE, &size)))
        return false;
    if (!GuidEquals(major, MFMediaType_Video) || !GuidEquals(subtype, MFVideoFormat_YUY2))
        return false;
    Picture p;
    p.width = static_cast<UINT32>(size >> 32);
    p.height = static_cast<UINT32>(size);
    // Lines and frames must be countable in 31 bits, as the DMO records are.
    if (p.width == 0 || p.height == 0 || p.width > 0x3FFFFFFF || p.height > 0x7FFFFFFF)
        return false;
    UINT32 stride = 0;
    const long long s = SUCCEEDED(type->GetUINT32(MF_MT_DEFAULT_STRIDE, &stride))
                            ? static_cast<long long>(static_cast<INT32>(stride))
                            : 2LL * p.width;
    const long long abs = s < 0 ? -s : s;
    // Lines may be padded, never cut, and stay whole pixel pairs.
    if (abs < 2LL * p.width || abs % 2 != 0 || abs * p.height > 0xFFFFFFFFLL)
        return false;
    p.stride = static_cast<LONG>(s);
    *picture = p;
    return true;
}

// A Media Foundation type a stored DMO record carries, or null.
ComPtr<IMFMediaType> CarriedType(const DMO_MEDIA_TYPE& record) {
    ComPtr<IMFMediaType> type;
    if (record.pUnk)
        record.pUnk->QueryInterface(IID_IMFMediaType, reinterpret_cast<void**>(type.Put()));
    return type;
}

// The picture of a stored record of stream 0 (input) or 1 (output).
bool StoredPicture(const DMO_MEDIA_TYPE& record, int stream, Picture* picture) {
    if (IsNullGuid(record.majortype))
        return false;
    if (const ComPtr<IMFMediaType> carried = CarriedType(record))
        if (ReadPicture(carried.Get(), picture))
            return true;
    VideoFormat f;
    if (!ReadVideoFormat(record, &f))
        return false;
    picture->width = static_cast<UINT32>(f.WidthFrom(stream == 0 ? f.targetRight : f.sourceRight));
    picture->height =
        static_cast<UINT32>(f.HeightFrom(stream == 0 ? f.targetBottom : f.sourceBottom));
    picture->stride = f.Stride();
    return true;
}

// The DMO record the effect judges a Media Foundation type by: a
// VIDEOINFOHEADER whose width is the stride in pixels, the picture given by
// the rectangles when lines are padded.
class DmoRecord {
public:
    DmoRecord(IMFMediaType* type, const Picture& p, IUnknown* carried) {
        std::memset(&m_record, 0, sizeof(m_record));
        std::memset(m_block, 0, sizeof(m_block));
        const bool padded = p.AbsStride() != p.LineBytes();
        if (padded) {
            Put(8, static_cast<LONG>(p.width)); // rcSource.right
            Put(12, static_cast<LONG>(p.height));
            Put(24, static_cast<LONG>(p.width)); // rcTarget.right
            Put(28, static_cast<LONG>(p.height));
        }
        UINT64 rate = 0;
        if (SUCCEEDED(type->GetUINT64(MF_MT_FRAME_RATE, &rate)) && (rate >> 32) != 0) {
            const unsigned long long perFrame = 10000000ULL * (rate & 0xFFFFFFFF) / (rate >> 32);
            Put(40, static_cast<LONG>(perFrame)); // AvgTimePerFrame, low half
            Put(44, static_cast<LONG>(perFrame >> 32));
        }
        const DWORD frameBytes = p.AbsStride() * p.height;
        Put(48, 40);                                   // biSize
        Put(52, static_cast<LONG>(p.AbsStride() / 2)); // biWidth
        Put(56, static_cast<LONG>(p.height));          // biHeight
        Put16(60, 1);                                  // biPlanes
        Put16(62, 16);                                 // biBitCount
        Put(64, static_cast<LONG>(kYuy2Fourcc));       // biCompression
        Put(68, static_cast<LONG>(frameBytes));        // biSizeImage
        m_record.majortype = MFMediaType_Video;
        m_record.subtype = MFVideoFormat_YUY2;
        m_record.bFixedSizeSamples = MFGetAttributeUINT32(type, MF_MT_FIXED_SIZE_SAMPLES, TRUE);
        m_record.bTemporalCompression =
            MFGetAttributeUINT32(type, MF_MT_ALL_SAMPLES_INDEPENDENT, TRUE) ? FALSE : TRUE;
        m_record.lSampleSize = MFGetAttributeUINT32(type, MF_MT_SAMPLE_SIZE, frameBytes);
        m_record.formattype = ids::FORMAT_VideoInfo;
        m_record.cbFormat = sizeof(m_block);
        m_record.pbFormat = m_block;
        m_record.pUnk = carried;
    }
    DmoRecord(const DmoRecord&) = delete;
    DmoRecord& operator=(const DmoRecord&) = delete;

    const DMO_MEDIA_TYPE* get() const { return &m_record; }

private:
    void Put(std::size_t at, LONG value) { std::memcpy(m_block + at, &value, sizeof(value)); }
    void Put16(std::size_t at, WORD value) { std::memcpy(m_block + at, &value, sizeof(value)); }

    DMO_MEDIA_TYPE m_record;
    BYTE m_block[88];
};

// The held input, when a Media Foundation host gave it: the effect holds
// this buffer, which holds the sample. One per view, since the effect holds
// at most one input; its data is the sample's, read when the output is made.
class HeldSample final : public IMediaBuffer {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (!GuidEquals(riid, IID_IUnknown) && !GuidEquals(riid, IID_IMediaBuffer))
            return E_NOINTERFACE;
        *ppv = static_cast<IMediaBuffer*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override {
        return static_cast<ULONG>(InterlockedIncrement(&m_refs));
    }
    ULONG STDMETHODCALLTYPE Release() override {
        const LONG count = InterlockedDecrement(&m_refs);
        if (count == 0 && m_sample) {
            m_sample->Release();
            m_sample = nullptr;
        }
        return static_cast<ULONG>(count);
    }
    // The bytes stay in the sample: a DMO host that reads this input gets
    // none of them.
    HRESULT STDMETHODCALLTYPE SetLength(DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetMaxLength(DWORD* max) override {
        if (!max)
            return E_POINTER;
        *max = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetBufferAndLength(BYTE** data, DWORD* length) override {
        if (!data && !length)
            return E_POINTER;
        if (data)
            *data = nullptr;
        if (length)
            *length = 0;
        return S_OK;
    }

    // Takes one reference on `sample`; the effect's reference on this buffer
    // is the first.
    void Hold(IMFSample* sample) {
        sample->AddRef();
        m_sample = sample;
        m_refs = 1;
    }
    IMFSample* Sample() const { return m_sample; }

private:
    LONG volatile m_refs = 0;
    IMFSample* m_sample = nullptr;
};

// One locked buffer: the first line of the picture and the signed distance
// to the next.
class LockedPlane {
public:
    LockedPlane() = default;
    LockedPlane(const LockedPlane&) = delete;
    LockedPlane& operator=(const LockedPlane&) = delete;
    ~LockedPlane() { Unlock(); }

    // Locks `buffer` for a picture of `lines` lines of `lineBytes` bytes,
    // `defaultStride` apart unless the buffer has its own pitch. `input`:
    // the picture must lie within the buffer's current length, else within
    // its capacity. MF_E_BUFFERTOOSMALL when it does not.
    HRESULT Lock(IMFMediaBuffer* buffer, LONG defaultStride, DWORD lineBytes, DWORD lines,
                 bool input) {
        ComPtr<IMF2DBuffer2> twoD2;
        ComPtr<IMF2DBuffer> twoD;
        if (SUCCEEDED(
                buffer->QueryInterface(IID_IMF2DBuffer2, reinterpret_cast<void**>(twoD2.Put())))) {
            BYTE* start = nullptr;
            DWORD length = 0;
            HRESULT hr = twoD2->Lock2DSize(MF2DBuffer_LockFlags_ReadWrite, &m_line0, &m_pitch,
                                           &start, &length);
            if (FAILED(hr))
                return hr;
            m_twoD = twoD2.Detach();
            return Fits(start, length, lineBytes, lines) ? S_OK : MF_E_BUFFERTOOSMALL;
        }
        if (SUCCEEDED(
                buffer->QueryInterface(IID_IMF2DBuffer, reinterpret_cast<void**>(twoD.Put())))) {
            DWORD capacity = 0;
            HRESULT hr = buffer->GetMaxLength(&capacity);
            if (FAILED(hr))
                return hr;
            hr = twoD->Lock2D(&m_line0, &m_pitch);
            if (FAILED(hr))
                return hr;
            m_twoD = twoD.Detach();
            // Without the buffer's start, its lines are measured from the
            // first line in memory.
            const DWORD abs = AbsPitch();
            BYTE* first = m_pitch < 0 ? m_line0 - std::size_t{abs} * (lines - 1) : m_line0;
            return Fits(first, capacity, lineBytes, lines) ? S_OK : MF_E_BUFFERTOOSMALL;
        }
        BYTE* data = nullptr;
        DWORD capacity = 0, length = 0;
        const HRESULT hr = buffer->Lock(&data, &capacity, &length);
        if (FAILED(hr))
            return hr;
        m_buffer = buffer;
        m_buffer->AddRef();
        m_pitch = defaultStride;
        const DWORD abs = AbsPitch();
        m_line0 = m_pitch < 0 ? data + std::size_t{abs} * (lines - 1) : data;
        return Fits(data, input ? length : capacity, lineBytes, lines) ? S_OK : MF_E_BUFFERTOOSMALL;
    }

    void Unlock() {
        if (m_twoD) {
            m_twoD->Unlock2D();
            m_twoD->Release();
            m_twoD = nullptr;
        }
        if (m_buffer) {
            m_buffer->Unlock();
            m_buffer->Release();
            m_buffer = nullptr;
        }
    }

    BYTE* Line0() const { return m_line0; }
    LONG Pitch() const { return m_pitch; }
    DWORD AbsPitch() const { return static_cast<DWORD>(m_pitch < 0 ? -m_pitch : m_pitch); }
    bool Is2D() const { return m_twoD != nullptr; }
    // Bytes from the first line in memory to the end of the last.
    DWORD Extent(DWORD lineBytes, DWORD lines) const {
        return AbsPitch() * (lines - 1) + lineBytes;
    }

private:
    // Every line within [start, start + length), no line longer than the
    // pitch, so that lines never overlap.
    bool Fits(const BYTE* start, DWORD length, DWORD lineBytes, DWORD lines) const {
        if (!m_line0 || lines == 0 || AbsPitch() < lineBytes)
            return false;
        const unsigned long long extent =
            static_cast<unsigned long long>(AbsPitch()) * (lines - 1) + lineBytes;
        const BYTE* first = m_pitch < 0 ? m_line0 - std::size_t{AbsPitch()} * (lines - 1) : m_line0;
        return first >= start && extent <= length &&
               static_cast<unsigned long long>(first - start) <= length - extent;
    }

    IMF2DBuffer* m_twoD = nullptr;
    IMFMediaBuffer* m_buffer = nullptr;
    BYTE* m_line0 = nullptr;
    LONG m_pitch = 0;
};

class TransformView final : public IMFTransform {
public:
    TransformView(Lumisect& effect, const MediaFoundation& api) : m_effect(effect), m_api(api) {}
    TransformView(const TransformView&) = delete;
    TransformView& operator=(const TransformView&) = delete;
    ~TransformView() {
        if (m_attributes)
            m_attributes->Release();
    }

    // The effect's IUnknown, whichever form it has.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        return Owner()->QueryInterface(riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return Owner()->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return Owner()->Release(); }

    HRESULT STDMETHODCALLTYPE GetStreamLimits(DWORD* inMin, DWORD* inMax, DWORD* outMin,
                                              DWORD* outMax) override {
        if (!inMin || !inMax || !outMin || !outMax)
            return E_POINTER;
        *inMin = *inMax = *outMin = *outMax = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetStreamCount(DWORD* inputs, DWORD* outputs) override {
        return m_effect.GetStreamCount(inputs, outputs);
    }
    // One fixed stream each way, numbered 0.
    HRESULT STDMETHODCALLTYPE GetStreamIDs(DWORD, DWORD*, DWORD, DWORD*) override {
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE GetInputStreamInfo(DWORD stream,
                                                 MFT_INPUT_STREAM_INFO* info) override {
        if (!info)
            return E_POINTER;
        if (stream != 0)
            return MF_E_INVALIDSTREAMNUMBER;
        info->hnsMaxLatency = 0;
        info->dwFlags = MFT_INPUT_STREAM_WHOLE_SAMPLES | MFT_INPUT_STREAM_SINGLE_SAMPLE_PER_BUFFER |
                        MFT_INPUT_STREAM_FIXED_SAMPLE_SIZE | MFT_INPUT_STREAM_PROCESSES_IN_PLACE;
        info->cbSize = m_effect.HasInputType() ? m_effect.m_inputType.lSampleSize : 0;
        info->cbMaxLookahead = 0;
        info->cbAlignment = 0;
        return S_OK;
    }
    // The host may allocate the output samples; without one, the input
    // sample comes back, changed in place.
    HRESULT STDMETHODCALLTYPE GetOutputStreamInfo(DWORD stream,
                                                  MFT_OUTPUT_STREAM_INFO* info) override {
        if (!info)
            return E_POINTER;
        if (stream != 0)
            return MF_E_INVALIDSTREAMNUMBER;
        info->dwFlags = MFT_OUTPUT_STREAM_WHOLE_SAMPLES |
                        MFT_OUTPUT_STREAM_SINGLE_SAMPLE_PER_BUFFER |
                        MFT_OUTPUT_STREAM_FIXED_SAMPLE_SIZE | MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES;
        info->cbSize = m_effect.HasOutputType() ? m_effect.m_outputType.lSampleSize : 0;
        info->cbAlignment = 0;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetAttributes(IMFAttributes** attributes) override {
        if (!attributes)
            return E_POINTER;
        *attributes = nullptr;
        std::lock_guard<std::mutex> guard(m_attributesLock);
        if (!m_attributes) {
            IMFAttributes* made = nullptr;
            const HRESULT hr = m_api.createAttributes(&made, 1);
            if (FAILED(hr))
                return hr;
            // Not Direct3D-aware: frames come in system memory.
            made->SetUINT32(MF_SA_D3D_AWARE, FALSE);
            m_attributes = made;
        }
        m_attributes->AddRef();
        *attributes = m_attributes;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetInputStreamAttributes(DWORD, IMFAttributes**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetOutputStreamAttributes(DWORD, IMFAttributes**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE DeleteInputStream(DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE AddInputStreams(DWORD, DWORD*) override { return E_NOTIMPL; }

    // The input offers what the output has, else just YUY2 video; the output
    // offers the input's picture once there is one.
    HRESULT STDMETHODCALLTYPE GetInputAvailableType(DWORD stream, DWORD index,
                                                    IMFMediaType** type) override {
        return ResultFromException([&]() -> HRESULT {
            if (stream != 0)
                return MF_E_INVALIDSTREAMNUMBER;
            if (!type)
                return E_POINTER;
            *type = nullptr;
            if (index != 0)
                return MF_E_NO_MORE_TYPES;
            if (m_effect.HasOutputType())
                return CurrentType(m_effect.m_outputType, 1, type);
            ComPtr<IMFMediaType> offer;
            HRESULT hr = m_api.createMediaType(offer.Put());
            if (SUCCEEDED(hr))
                hr = offer->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
            if (SUCCEEDED(hr))
                hr = offer->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_YUY2);
            if (SUCCEEDED(hr))
                *type = offer.Detach();
            return hr;
        });
    }
    HRESULT STDMETHODCALLTYPE GetOutputAvailableType(DWORD stream, DWORD index,
                                                     IMFMediaType** type) override {
        return ResultFromException([&]() -> HRESULT {
            if (stream != 0)
                return MF_E_INVALIDSTREAMNUMBER;
            if (!type)
                return E_POINTER;
            *type = nullptr;
            if (index != 0)
                return MF_E_NO_MORE_TYPES;
            Picture p;
            if (!StoredPicture(m_effect.m_inputType, 0, &p))
                return MF_E_TRANSFORM_TYPE_NOT_SET;
            ComPtr<IMFMediaType> input;
            HRESULT hr = CurrentType(m_effect.m_inputType, 0, input.Put());
            ComPtr<IMFMediaType> offer;
            if (SUCCEEDED(hr))
                hr = m_api.createMediaType(offer.Put());
            // The same picture, frame rate, aspect ratio and interlace mode;
            // lines back to back, top down.
            for (const GUID* key :
                 {&MF_MT_MAJOR_TYPE, &MF_MT_SUBTYPE, &MF_MT_FRAME_SIZE, &MF_MT_FRAME_RATE,
                  &MF_MT_PIXEL_ASPECT_RATIO, &MF_MT_INTERLACE_MODE})
                if (SUCCEEDED(hr))
                    hr = CopyItem(input.Get(), offer.Get(), *key);
            if (SUCCEEDED(hr))
                hr = offer->SetUINT32(MF_MT_DEFAULT_STRIDE, p.LineBytes());
            if (SUCCEEDED(hr))
                hr = offer->SetUINT32(MF_MT_FIXED_SIZE_SAMPLES, TRUE);
            if (SUCCEEDED(hr))
                hr = offer->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, TRUE);
            if (SUCCEEDED(hr))
                hr = offer->SetUINT32(MF_MT_SAMPLE_SIZE, p.LineBytes() * p.height);
            if (SUCCEEDED(hr))
                *type = offer.Detach();
            return hr;
        });
    }

    HRESULT STDMETHODCALLTYPE SetInputType(DWORD stream, IMFMediaType* type, DWORD flags) override {
        return ResultFromException([&] { return SetType(0, stream, type, flags); });
    }
    HRESULT STDMETHODCALLTYPE SetOutputType(DWORD stream, IMFMediaType* type,
                                            DWORD flags) override {
        return ResultFromException([&] { return SetType(1, stream, type, flags); });
    }

    HRESULT STDMETHODCALLTYPE GetInputCurrentType(DWORD stream, IMFMediaType** type) override {
        return ResultFromException([&] { return StreamCurrentType(0, stream, type); });
    }
    HRESULT STDMETHODCALLTYPE GetOutputCurrentType(DWORD stream, IMFMediaType** type) override {
        return ResultFromException([&] { return StreamCurrentType(1, stream, type); });
    }

    HRESULT STDMETHODCALLTYPE GetInputStatus(DWORD stream, DWORD* flags) override {
        if (stream != 0)
            return MF_E_INVALIDSTREAMNUMBER;
        if (!flags)
            return E_POINTER;
        *flags = HoldsSample() ? 0 : MFT_INPUT_STATUS_ACCEPT_DATA;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetOutputStatus(DWORD* flags) override {
        if (!flags)
            return E_POINTER;
        *flags = HoldsSample() ? MFT_OUTPUT_STATUS_SAMPLE_READY : 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetOutputBounds(LONGLONG, LONGLONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ProcessEvent(DWORD, IMFMediaEvent*) override { return E_NOTIMPL; }

    HRESULT STDMETHODCALLTYPE ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR param) override {
        switch (message) {
        case MFT_MESSAGE_COMMAND_FLUSH:
            return m_effect.Flush();
        // One sample in, one out: nothing is ever kept back that draining
        // would have to push out; the held sample still comes out.
        case MFT_MESSAGE_COMMAND_DRAIN:
        case MFT_MESSAGE_NOTIFY_BEGIN_STREAMING:
        case MFT_MESSAGE_NOTIFY_END_STREAMING:
        case MFT_MESSAGE_NOTIFY_START_OF_STREAM:
        case MFT_MESSAGE_NOTIFY_END_OF_STREAM:
            return S_OK;
        case MFT_MESSAGE_SET_D3D_MANAGER:
            // Not Direct3D-aware; taking none away is no change.
            return param ? E_NOTIMPL : S_OK;
        default:
            return E_NOTIMPL;
        }
    }

    HRESULT STDMETHODCALLTYPE ProcessInput(DWORD stream, IMFSample* sample, DWORD flags) override {
        return ResultFromException([&] { return TakeInput(stream, sample, flags); });
    }
    HRESULT STDMETHODCALLTYPE ProcessOutput(DWORD flags, DWORD count,
                                            MFT_OUTPUT_DATA_BUFFER* buffers,
                                            DWORD* status) override {
        return ResultFromException([&] { return MakeOutput(flags, count, buffers, status); });
    }

private:
    IUnknown* Owner() const { return static_cast<ILumisect*>(&m_effect); }

    bool HoldsSample() const {
        return m_effect.m_heldBuffer == &m_held && m_held.Sample() != nullptr;
    }

    static HRESULT CopyItem(IMFMediaType* from, IMFMediaType* to, REFGUID key) {
        PROPVARIANT value;
        PropVariantInit(&value);
        HRESULT hr = from->GetItem(key, &value);
        if (hr == MF_E_ATTRIBUTENOTFOUND)
            return S_OK;
        if (SUCCEEDED(hr))
            hr = to->SetItem(key, value);
        PropVariantClear(&value);
        return hr;
    }

    // A new Media Foundation type for a stored record: a copy of the one it
    // carries, or one made from the record a DMO host set.
    HRESULT CurrentType(const DMO_MEDIA_TYPE& record, int stream, IMFMediaType** type) const {
        ComPtr<IMFMediaType> made;
        HRESULT hr = m_api.createMediaType(made.Put());
        if (FAILED(hr))
            return hr;
        if (const ComPtr<IMFMediaType> carried = CarriedType(record)) {
            hr = carried->CopyAllItems(made.Get());
        } else {
            Picture p;
            if (!StoredPicture(record, stream, &p))
                return MF_E_TRANSFORM_TYPE_NOT_SET;
            hr = made->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
            if (SUCCEEDED(hr))
                hr = made->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_YUY2);
            if (SUCCEEDED(hr))
                hr = made->SetUINT64(MF_MT_FRAME_SIZE, (UINT64{p.width} << 32) | p.height);
            if (SUCCEEDED(hr))
                hr = made->SetUINT32(MF_MT_DEFAULT_STRIDE, static_cast<UINT32>(p.stride));
            if (SUCCEEDED(hr))
                hr = made->SetUINT32(MF_MT_FIXED_SIZE_SAMPLES, record.bFixedSizeSamples ? 1 : 0);
            if (SUCCEEDED(hr))
                hr = made->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT,
                                     record.bTemporalCompression ? 0 : 1);
            if (SUCCEEDED(hr))
                hr = made->SetUINT32(MF_MT_SAMPLE_SIZE, record.lSampleSize);
            if (SUCCEEDED(hr))
                hr = made->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
        }
        if (SUCCEEDED(hr))
            *type = made.Detach();
        return hr;
    }

    HRESULT StreamCurrentType(int which, DWORD stream, IMFMediaType** type) const {
        if (stream != 0)
            return MF_E_INVALIDSTREAMNUMBER;
        if (!type)
            return E_POINTER;
        *type = nullptr;
        const DMO_MEDIA_TYPE& record = which == 0 ? m_effect.m_inputType : m_effect.m_outputType;
        if (IsNullGuid(record.majortype))
            return MF_E_TRANSFORM_TYPE_NOT_SET;
        return CurrentType(record, which, type);
    }

    // Setting, testing or clearing a stream's type by the DMO's rules; a
    // picture of another size than the other stream's is refused too, since
    // the transform never scales.
    HRESULT SetType(int which, DWORD stream, IMFMediaType* type, DWORD flags) {
        if (stream != 0)
            return MF_E_INVALIDSTREAMNUMBER;
        if (flags & ~DWORD{MFT_SET_TYPE_TEST_ONLY})
            return E_INVALIDARG;
        const bool testOnly = (flags & MFT_SET_TYPE_TEST_ONLY) != 0;
        auto set = [&](const DMO_MEDIA_TYPE* record, DWORD dmoFlags) {
            return which == 0 ? m_effect.SetInputType(0, record, dmoFlags)
                              : m_effect.SetOutputType(0, record, dmoFlags);
        };
        // A held sample was measured for the types in force.
        if (!testOnly && HoldsSample())
            return MF_E_TRANSFORM_CANNOT_CHANGE_MEDIATYPE_WHILE_PROCESSING;
        if (!type)
            return testOnly ? S_OK : set(nullptr, DMO_SET_TYPEF_CLEAR);
        Picture p, other;
        if (!ReadPicture(type, &p))
            return MF_E_INVALIDMEDIATYPE;
        const DMO_MEDIA_TYPE& otherRecord =
            which == 0 ? m_effect.m_outputType : m_effect.m_inputType;
        if (StoredPicture(otherRecord, 1 - which, &other) &&
            (other.width != p.width || other.height != p.height))
            return MF_E_INVALIDMEDIATYPE;
        if (testOnly) {
            const DmoRecord record(type, p, nullptr);
            return set(record.get(), DMO_SET_TYPEF_TEST_ONLY) == S_OK ? S_OK
                                                                      : MF_E_INVALIDMEDIATYPE;
        }
        // The record keeps a copy of the host's type, which the host may
        // change afterwards.
        ComPtr<IMFMediaType> copy;
        HRESULT hr = m_api.createMediaType(copy.Put());
        if (SUCCEEDED(hr))
            hr = type->CopyAllItems(copy.Get());
        if (FAILED(hr))
            return hr;
        const DmoRecord record(type, p, copy.Get());
        hr = set(record.get(), 0);
        if (hr == S_OK) {
            // Its stride, known while the record still carries this copy;
            // the reference kept here keeps the copy's address from being
            // reused for another type.
            m_known[which].stride = p.stride;
            m_known[which].type = std::move(copy);
        }
        return hr == DMO_E_TYPE_NOT_ACCEPTED ? MF_E_INVALIDMEDIATYPE : hr;
    }

    // The stride of a stream's contiguous buffers: the one recorded when this
    // view set the type, else read from the type the record carries, else
    // the DMO geometry's.
    LONG DefaultStride(int which) const {
        const DMO_MEDIA_TYPE& record = which == 0 ? m_effect.m_inputType : m_effect.m_outputType;
        const KnownType& known = m_known[which];
        if (known.type && record.pUnk == known.type.Get())
            return known.stride;
        UINT32 stride = 0;
        if (const ComPtr<IMFMediaType> carried = CarriedType(record))
            if (SUCCEEDED(carried->GetUINT32(MF_MT_DEFAULT_STRIDE, &stride)))
                return static_cast<INT32>(stride);
        return m_effect.m_stride[which];
    }

    HRESULT TakeInput(DWORD stream, IMFSample* sample, DWORD flags) {
        if (stream != 0)
            return MF_E_INVALIDSTREAMNUMBER;
        if (!sample)
            return E_POINTER;
        if (flags != 0)
            return E_INVALIDARG;
        if (!m_effect.HasInputType() || !m_effect.HasOutputType())
            return MF_E_TRANSFORM_TYPE_NOT_SET;
        if (HoldsSample())
            return MF_E_NOTACCEPTING;
        DWORD buffers = 0;
        HRESULT hr = sample->GetBufferCount(&buffers);
        if (FAILED(hr))
            return hr;
        if (buffers == 0)
            return E_INVALIDARG;
        if (buffers > 1)
            return MF_E_SAMPLE_HAS_TOO_MANY_BUFFERS;
        // A contiguous buffer shorter than a frame is refused at once; a 2D
        // one is measured when it is locked.
        ComPtr<IMFMediaBuffer> buffer;
        hr = sample->GetBufferByIndex(0, buffer.Put());
        if (FAILED(hr))
            return hr;
        ComPtr<IMF2DBuffer> twoD;
        if (FAILED(buffer->QueryInterface(IID_IMF2DBuffer, reinterpret_cast<void**>(twoD.Put())))) {
            DWORD length = 0;
            hr = buffer->GetCurrentLength(&length);
            if (FAILED(hr))
                return hr;
            const DWORD lines = static_cast<DWORD>(m_effect.m_height[0]);
            const DWORD lineBytes = m_effect.m_processStart + m_effect.m_processLength;
            const LONG s = DefaultStride(0);
            const unsigned long long abs = static_cast<unsigned long long>(s < 0 ? -s : s);
            if (lines == 0 || abs < lineBytes || abs * (lines - 1) + lineBytes > length)
                return MF_E_BUFFERTOOSMALL;
        }

        // A new input replaces bytes a DMO host left held.
        m_effect.Flush();
        LONGLONG time = 0, duration = 0;
        const bool hasTime = SUCCEEDED(sample->GetSampleTime(&time));
        const bool hasDuration = SUCCEEDED(sample->GetSampleDuration(&duration));
        m_held.Hold(sample);
        m_effect.m_heldBuffer = &m_held;
        m_effect.m_heldData = nullptr;
        m_effect.m_heldLength = 0;
        m_effect.m_hasTime = hasTime;
        m_effect.m_timestamp = hasTime ? time : 0;
        m_effect.m_timeLength = hasTime && hasDuration ? duration : 0;
        return S_OK;
    }

    HRESULT MakeOutput(DWORD, DWORD count, MFT_OUTPUT_DATA_BUFFER* buffers, DWORD* status) {
        if (!buffers)
            return E_POINTER;
        if (count != 1)
            return E_INVALIDARG;
        if (status)
            *status = 0;
        if (!m_effect.HasInputType() || !m_effect.HasOutputType())
            return MF_E_TRANSFORM_TYPE_NOT_SET;
        MFT_OUTPUT_DATA_BUFFER& out = buffers[0];
        if (!HoldsSample())
            return MF_E_TRANSFORM_NEED_MORE_INPUT;
        IMFSample* input = m_held.Sample();
        IMFSample* output = out.pSample ? out.pSample : input;

        ComPtr<IMFMediaBuffer> inBuffer, outBuffer;
        HRESULT hr = input->GetBufferByIndex(0, inBuffer.Put());
        if (FAILED(hr))
            return hr;
        if (output != input) {
            DWORD outCount = 0;
            hr = output->GetBufferCount(&outCount);
            if (FAILED(hr))
                return hr;
            if (outCount != 1)
                return outCount ? MF_E_SAMPLE_HAS_TOO_MANY_BUFFERS : E_INVALIDARG;
            hr = output->GetBufferByIndex(0, outBuffer.Put());
            if (FAILED(hr))
                return hr;
        }
        const bool inPlace = !outBuffer || outBuffer.Get() == inBuffer.Get();
        hr = Convert(inBuffer.Get(), inPlace ? nullptr : outBuffer.Get());
        if (FAILED(hr))
            return hr;

        if (output != input) {
            // Time, duration, flags and every attribute of the input.
            hr = input->CopyAllItems(output);
            LONGLONG value = 0;
            if (SUCCEEDED(hr))
                hr = SUCCEEDED(input->GetSampleTime(&value)) ? output->SetSampleTime(value) : S_OK;
            if (SUCCEEDED(hr))
                hr = SUCCEEDED(input->GetSampleDuration(&value)) ? output->SetSampleDuration(value)
                                                                 : S_OK;
            DWORD sampleFlags = 0;
            if (SUCCEEDED(hr) && SUCCEEDED(input->GetSampleFlags(&sampleFlags)))
                hr = output->SetSampleFlags(sampleFlags);
            if (FAILED(hr))
                return hr;
        } else {
            output->AddRef(); // the held reference goes with it
        }
        out.pSample = output;
        out.dwStatus = 0;
        m_effect.Flush();
        return S_OK;
    }

    // Runs the effect over the picture of `in`, into `out` or, when it is
    // null, in place.
    HRESULT Convert(IMFMediaBuffer* in, IMFMediaBuffer* out) {
        const DWORD lines = static_cast<DWORD>(m_effect.m_height[0]);
        const DWORD lineBytes = m_effect.m_processStart + m_effect.m_processLength;
        if (lines == 0 || lineBytes == 0)
            return MF_E_TRANSFORM_TYPE_NOT_SET;
        LockedPlane src, dst;
        HRESULT hr = src.Lock(in, DefaultStride(0), lineBytes, lines, true);
        if (FAILED(hr))
            return hr;
        if (out) {
            hr = dst.Lock(out, DefaultStride(1), lineBytes, lines, false);
            if (FAILED(hr))
                return hr;
        }
        const LockedPlane& to = out ? dst : src;
        RunLines(src, to, lineBytes, lines);
        if (out) {
            // A 2D buffer's length is that of its picture without padding.
            const DWORD length = to.Is2D() ? lineBytes * lines : to.Extent(lineBytes, lines);
            const DWORD frame = to.Is2D() ? length : to.AbsPitch() * lines;
            DWORD capacity = 0;
            hr = out->GetMaxLength(&capacity);
            if (SUCCEEDED(hr))
                hr = out->SetCurrentLength(frame <= capacity ? frame : length);
        }
        return hr;
    }

    void RunLines(const LockedPlane& src, const LockedPlane& dst, DWORD lineBytes, DWORD lines) {
        const bool inPlace = &src == &dst;
        LineRuns runs = m_effect.PlanRuns(dst.Line0(), src.Line0());
        if (!m_effect.m_enabled) {
            if (inPlace)
                return;
            // Switched off: the lines pass as they are.
            runs.start = lineBytes;
            runs.stretch = 0;
        }
        runs.through = 0;
        const bool sameOrder = (src.Pitch() < 0) == (dst.Pitch() < 0);
        if (sameOrder) {
            // Both bottom-up: walk memory from its first line; each line is
            // done alike, so the order makes no difference.
            if (src.Pitch() < 0) {
                runs.src = src.Line0() - std::size_t{src.AbsPitch()} * (lines - 1);
                runs.dst = dst.Line0() - std::size_t{dst.AbsPitch()} * (lines - 1);
            }
            runs.lines = lines;
            runs.srcStride = src.AbsPitch();
            runs.dstStride = dst.AbsPitch();
            // Tight lines in both buffers: the frame is one run, which the
            // kernels can do as one stream of vectors. Padded lines keep the
            // output's padding as the host left it.
            if (!inPlace && runs.srcStride == lineBytes && runs.dstStride == lineBytes)
                runs.through = std::size_t{lineBytes} * lines;
            m_effect.Run(runs);
        } else {
            runs.lines = 1;
            for (DWORD i = 0; i < lines; ++i) {
                runs.src = src.Line0() + std::ptrdiff_t{src.Pitch()} * i;
                runs.dst = dst.Line0() + std::ptrdiff_t{dst.Pitch()} * i;
                m_effect.Run(runs);
            }
        }
        m_effect.FinishRuns();
    }

    Lumisect& m_effect;
    const MediaFoundation& m_api;
    HeldSample m_held;
    std::mutex m_attributesLock;
    IMFAttributes* m_attributes = nullptr;
    struct KnownType {
        ComPtr<IMFMediaType> type;
        LONG stride = 0;
    };
    KnownType m_known[2];
};

// The views of live effects. An effect has no field to keep its view in (its
// layout is published), so they are looked up by the effect's address.
std::mutex g_viewsLock;
std::vector<std::pair<Lumisect*, TransformView*>>& Views() {
    static auto* views = new std::vector<std::pair<Lumisect*, TransformView*>>();
    return *views;
}

} // namespace

IMFTransform* TransformViewOf(Lumisect* effect) {
    try {
        const MediaFoundation* api = MediaFoundationApi();
        if (!api)
            return nullptr;
        std::lock_guard<std::mutex> guard(g_viewsLock);
        auto& views = Views();
        for (const auto& [owner, view] : views)
            if (owner == effect)
                return view;
        auto* view = new TransformView(*effect, *api);
        try {
            views.emplace_back(effect, view);
        } catch (...) {
            delete view;
            throw;
        }
        return view;
    } catch (...) {
        return nullptr;
    }
}

void DropTransformView(Lumisect* effect) {
    TransformView* dropped = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_viewsLock);
        auto& views = Views();
        for (auto it = views.begin(); it != views.end(); ++it) {
            if (it->first == effect) {
                dropped = it->second;
                views.erase(it);
                break;
            }
        }
    }
    delete dropped;
}

} // namespace lumisect

#endif

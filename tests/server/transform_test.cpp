// The effect as a Media Foundation transform: the same object answers
// IMFTransform, shares its types and held input with the DMO view, and runs
// the effect's kernels on the host's samples, contiguous or 2D, padded or
// bottom-up, in place or into the host's own, never outside a buffer.
#include <gtest/gtest.h>

#if defined(_WIN32)

#include "platform/com_ptr.h"
#include "server/object_forms.h"
#include "server/transform_view.h"
#include "support/com_fixtures.h"
#include "support/expected_picture.h"
#include "support/guarded_memory.h"
#include "support/random_bytes.h"

#include <amvideo.h>

#include <cstring>
#include <optional>
#include <vector>

namespace lumisect {
namespace {

using testing::ExpectedPicture;
using testing::GuardedBytes;

// The code is stored low byte first: 0x59 'Y', 0x55 'U', 0x59 'Y', 0x32 '2'.
constexpr DWORD kYuy2 = 0x32595559; // the four characters 'YUY2'

// A host's buffer over guarded memory: the byte after it faults. With a
// pitch it is a 2D buffer whose first line is at `line0Offset`.
class GuardedBuffer final : public IMF2DBuffer2 {
public:
    GuardedBuffer(DWORD capacity, bool twoD = false, LONG pitch = 0, DWORD line0Offset = 0)
        : m_memory(capacity), m_twoD(twoD), m_pitch(pitch), m_line0(line0Offset) {
        // A fixed fill makes stray writes visible: a byte between the lines that no longer reads
        // 0xEE after a call was touched by the transform.
        std::memset(m_memory.data(), 0xEE, capacity);
    }
    BYTE* data() const { return m_memory.data(); }
    DWORD capacity() const { return static_cast<DWORD>(m_memory.size()); }
    // The valid length starts at zero, as in a new Media Foundation buffer, so a test that feeds a
    // contiguous buffer as input has to set it first.
    DWORD length = 0;
    // Counts open locks: each lock call adds one and each unlock takes one away. A value other
    // than zero after a call means the transform kept a lock.
    int locks = 0;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        // IUnknown is answered with the media face whichever face was asked, which keeps one COM
        // identity. The 2D interfaces exist only when the buffer was built as 2D; otherwise the
        // transform has to take the contiguous path.
        if (GuidEquals(riid, IID_IUnknown) || GuidEquals(riid, IID_IMFMediaBuffer))
            *ppv = &m_media;
        else if (m_twoD &&
                 (GuidEquals(riid, IID_IMF2DBuffer) || GuidEquals(riid, IID_IMF2DBuffer2)))
            *ppv = static_cast<IMF2DBuffer2*>(this);
        if (!*ppv)
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    // Release counts but never deletes, because the buffers live on the test's stack. They must
    // outlive every sample that holds them, so tests declare them before the samples.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --m_refs; }

    // IMFMediaBuffer (reached through a cast: both bases start alike).
    HRESULT Lock(BYTE** data, DWORD* max, DWORD* current) {
        ++locks;
        *data = m_memory.data();
        if (max)
            *max = capacity();
        if (current)
            *current = length;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Lock2D(BYTE** line0, LONG* pitch) override {
        ++locks;
        *line0 = m_memory.data() + m_line0;
        *pitch = m_pitch;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Unlock2D() override {
        --locks;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetScanline0AndPitch(BYTE** line0, LONG* pitch) override {
        *line0 = m_memory.data() + m_line0;
        *pitch = m_pitch;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsContiguousFormat(BOOL* contiguous) override {
        *contiguous = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetContiguousLength(DWORD* length) override {
        *length = capacity();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ContiguousCopyTo(BYTE*, DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ContiguousCopyFrom(const BYTE*, DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Lock2DSize(MF2DBuffer_LockFlags, BYTE** line0, LONG* pitch,
                                         BYTE** start, DWORD* size) override {
        ++locks;
        *line0 = m_memory.data() + m_line0;
        *pitch = m_pitch;
        *start = m_memory.data();
        *size = capacity();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Copy2DTo(IMF2DBuffer2*) override { return E_NOTIMPL; }

    IMFMediaBuffer* AsMediaBuffer() { return &m_media; }

private:
    // The IMFMediaBuffer face, forwarding to the buffer.
    class Media final : public IMFMediaBuffer {
    public:
        // Both faces share the owner's count and its lock counter. The face is a member of the
        // owner, so the reference cannot dangle while the owner lives.
        explicit Media(GuardedBuffer& owner) : m_owner(owner) {}
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
            return m_owner.QueryInterface(riid, ppv);
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return m_owner.AddRef(); }
        ULONG STDMETHODCALLTYPE Release() override { return m_owner.Release(); }
        HRESULT STDMETHODCALLTYPE Lock(BYTE** data, DWORD* max, DWORD* current) override {
            return m_owner.Lock(data, max, current);
        }
        HRESULT STDMETHODCALLTYPE Unlock() override {
            --m_owner.locks;
            return S_OK;
        }
        HRESULT STDMETHODCALLTYPE GetCurrentLength(DWORD* length) override {
            *length = m_owner.length;
            return S_OK;
        }
        HRESULT STDMETHODCALLTYPE SetCurrentLength(DWORD length) override {
            // The length may not exceed the memory, so a transform that reports more than it could
            // have written gets an error here.
            if (length > m_owner.capacity())
                return E_INVALIDARG;
            m_owner.length = length;
            return S_OK;
        }
        HRESULT STDMETHODCALLTYPE GetMaxLength(DWORD* max) override {
            *max = m_owner.capacity();
            return S_OK;
        }

    private:
        GuardedBuffer& m_owner;
    };

    GuardedBytes m_memory;
    bool m_twoD;
    LONG m_pitch;
    DWORD m_line0;
    ULONG m_refs = 1;
    Media m_media{*this};
};

// A null buffer gives a sample with no buffer at all, which the short-buffer test uses as its
// empty input. EXPECT is used because the fatal assertions need a function that returns void.
ComPtr<IMFSample> SampleOf(IMFMediaBuffer* buffer) {
    ComPtr<IMFSample> sample;
    EXPECT_EQ(MFCreateSample(sample.Put()), S_OK);
    if (sample && buffer) {
        EXPECT_EQ(sample->AddBuffer(buffer), S_OK);
    }
    return sample;
}

// The defaults describe a type the effect accepts, 64 x 4 in YUY2. A refusal case changes one
// field, so the refusal can be put down to that field. An optional left empty leaves its attribute
// out of the type altogether.
struct TypeDesc {
    UINT32 width = 64;
    UINT32 height = 4;
    std::optional<LONG> stride{};
    GUID subtype = MFVideoFormat_YUY2;
    GUID major = MFMediaType_Video;
    bool frameSize = true;
    std::optional<UINT32> fixedSize{};
    std::optional<UINT32> independent{};
};

ComPtr<IMFMediaType> MakeType(const TypeDesc& d) {
    ComPtr<IMFMediaType> type;
    EXPECT_EQ(MFCreateMediaType(type.Put()), S_OK);
    type->SetGUID(MF_MT_MAJOR_TYPE, d.major);
    type->SetGUID(MF_MT_SUBTYPE, d.subtype);
    // Media Foundation packs the size into 64 bits with the width in the upper half, so 720 x 480
    // is (720 << 32) | 480. The rate and the pixel aspect ratio below are packed the same way,
    // numerator first.
    if (d.frameSize)
        type->SetUINT64(MF_MT_FRAME_SIZE, (UINT64{d.width} << 32) | d.height);
    type->SetUINT64(MF_MT_FRAME_RATE, (UINT64{30000} << 32) | 1001);
    type->SetUINT64(MF_MT_PIXEL_ASPECT_RATIO, (UINT64{10} << 32) | 11);
    type->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
    // The attribute is unsigned, so a negative stride travels as its two's complement: -80 is
    // stored as 4294967216 and has to be read back as a signed number.
    if (d.stride)
        type->SetUINT32(MF_MT_DEFAULT_STRIDE, static_cast<UINT32>(*d.stride));
    if (d.fixedSize)
        type->SetUINT32(MF_MT_FIXED_SIZE_SAMPLES, *d.fixedSize);
    if (d.independent)
        type->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, *d.independent);
    return type;
}

class Transform : public testing::LoadedModule {
protected:
    // The base class prepares the module and Media Foundation is started before the effect is
    // created. The three interface pointers are views of one object, obtained by querying the
    // first.
    void SetUp() override {
        testing::LoadedModule::SetUp();
        ASSERT_EQ(MFStartup(MF_VERSION, MFSTARTUP_LITE), S_OK);
        ASSERT_EQ(CreateEffectInstance(nullptr, ids::IID_ILumisect, m_control.PutVoid()), S_OK);
        ASSERT_EQ(m_control->QueryInterface(IID_IMFTransform, m_mft.PutVoid()), S_OK);
        ASSERT_EQ(m_control->QueryInterface(ids::IID_IMediaObject, m_dmo.PutVoid()), S_OK);
        // A plain downcast, valid because the effect was created without an outer object. It holds
        // no reference of its own and lives as long as m_control does; the tests use it to read
        // the effect's fields directly.
        m_effect = static_cast<Lumisect*>(m_control.Get());
    }
    // The undoing runs in the reverse order of SetUp: all interfaces are released before
    // MFShutdown, and the module is torn down last, when no object of it remains.
    void TearDown() override {
        m_mft.Reset();
        m_dmo.Reset();
        m_control.Reset();
        MFShutdown();
        testing::LoadedModule::TearDown();
    }

    // Both types of a `width` x `height` picture, strides as given.
    void SetTypes(UINT32 width, UINT32 height, std::optional<LONG> in = {},
                  std::optional<LONG> out = {}) {
        // The input goes first and the output is then checked against its picture size. To change
        // the size, a test must clear the old output beforehand, or the new input would be held
        // against it.
        ASSERT_EQ(m_mft->SetInputType(0, MakeType({width, height, in}).Get(), 0), S_OK);
        ASSERT_EQ(m_mft->SetOutputType(0, MakeType({width, height, out}).Get(), 0), S_OK);
    }

    // Takes the settings from the effect at the moment of the call, so it has to be called after
    // put_scale and put_Intensity. The lift follows the effect's m_hasMmx flag, so the expected
    // bytes do not assume one value for every machine.
    ExpectedPicture Look(LONG width) const {
        return {.scale = m_effect->m_scale,
                .width = width,
                .intensity = m_effect->m_intensity,
                .lift = m_effect->m_hasMmx};
    }

    // One ProcessOutput into `sample` (none: in place); `got` receives the
    // sample handed out.
    HRESULT Output(IMFSample* sample, ComPtr<IMFSample>* got = nullptr) {
        MFT_OUTPUT_DATA_BUFFER out = {};
        out.pSample = sample;
        // Starts at a value other than zero, so the check below shows that ProcessOutput really
        // wrote it.
        DWORD status = 0xFF;
        const HRESULT hr = m_mft->ProcessOutput(0, 1, &out, &status);
        if (FAILED(hr))
            return hr;
        EXPECT_EQ(status, 0u);
        EXPECT_EQ(out.dwStatus, 0u);
        if (sample) {
            EXPECT_EQ(out.pSample, sample); // the host's own, no reference added
            if (got) {
                // The transform adds no reference to a sample the host passed in, so the caller's
                // pointer gets one of its own here. In the in-place case the transform hands over
                // a reference, which either moves into got or is released.
                sample->AddRef();
                *got->Put() = sample;
            }
        } else if (got) {
            *got->Put() = out.pSample;
        } else if (out.pSample) {
            out.pSample->Release();
        }
        return hr;
    }

    ComPtr<ILumisect> m_control;
    ComPtr<IMFTransform> m_mft;
    ComPtr<IMediaObject> m_dmo;
    Lumisect* m_effect = nullptr;
};

TEST_F(Transform, OneObjectWithOneIdentity) {
    ComPtr<IUnknown> viaDmo, viaMft;
    ASSERT_EQ(m_dmo->QueryInterface(ids::IID_IUnknown, viaDmo.PutVoid()), S_OK);
    ASSERT_EQ(m_mft->QueryInterface(ids::IID_IUnknown, viaMft.PutVoid()), S_OK);
    EXPECT_EQ(viaDmo.Get(), viaMft.Get());
    ComPtr<IMFTransform> again;
    ASSERT_EQ(m_dmo->QueryInterface(IID_IMFTransform, again.PutVoid()), S_OK);
    EXPECT_EQ(again.Get(), m_mft.Get());
    ComPtr<IMediaObjectInPlace> inPlace;
    EXPECT_EQ(m_mft->QueryInterface(ids::IID_IMediaObjectInPlace, inPlace.PutVoid()), S_OK);
    // The view's references are the object's.
    const ULONG before = m_control->AddRef();
    // Tells a shared count from two separate ones. If AddRef above returned 5, this call makes 6
    // and the Release on the control returns 5 again; with a count of its own in the view it would
    // return 4.
    m_mft->AddRef();
    EXPECT_EQ(m_control->Release(), before);
    m_mft->Release();
}

TEST_F(Transform, AggregatedEffectAnswersThroughItsOuter) {
    testing::OuterUnknown outer;
    ComPtr<IUnknown> inner;
    ASSERT_EQ(CreateEffectInstance(&outer, ids::IID_IUnknown, inner.PutVoid()), S_OK);
    ComPtr<IMFTransform> mft;
    ASSERT_EQ(inner->QueryInterface(IID_IMFTransform, mft.PutVoid()), S_OK);
    // The reference for mft is counted on the outer object, which goes from 1 to 2. The inner
    // unknown was taken at creation and keeps its own count, so it does not show here.
    EXPECT_EQ(outer.refs, 2);
    ComPtr<IUnknown> identity;
    ASSERT_EQ(mft->QueryInterface(ids::IID_IUnknown, identity.PutVoid()), S_OK);
    // Asking any view of an aggregated object for IUnknown must lead to the outer one, or the
    // aggregate would have two identities.
    EXPECT_EQ(identity.Get(), static_cast<IUnknown*>(&outer));
    identity.Reset();
    mft.Reset();
    EXPECT_EQ(outer.refs, 1);
}

TEST_F(Transform, StreamsAndAttributes) {
    DWORD a = 0, b = 0, c = 0, d = 0;
    ASSERT_EQ(m_mft->GetStreamLimits(&a, &b, &c, &d), S_OK);
    // The minimum and the maximum are one stream each way, so the four limits add up to four.
    EXPECT_EQ(a + b + c + d, 4u);
    ASSERT_EQ(m_mft->GetStreamCount(&a, &b), S_OK);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 1u);
    // By the Media Foundation convention E_NOTIMPL means that the ids simply count from zero,
    // which is why the other calls use stream 0.
    EXPECT_EQ(m_mft->GetStreamIDs(1, &a, 1, &b), E_NOTIMPL);

    MFT_INPUT_STREAM_INFO in = {};
    MFT_OUTPUT_STREAM_INFO out = {};
    EXPECT_EQ(m_mft->GetInputStreamInfo(1, &in), MF_E_INVALIDSTREAMNUMBER);
    SetTypes(64, 4);
    ASSERT_EQ(m_mft->GetInputStreamInfo(0, &in), S_OK);
    EXPECT_EQ(in.dwFlags,
              DWORD(MFT_INPUT_STREAM_WHOLE_SAMPLES | MFT_INPUT_STREAM_SINGLE_SAMPLE_PER_BUFFER |
                    MFT_INPUT_STREAM_FIXED_SAMPLE_SIZE | MFT_INPUT_STREAM_PROCESSES_IN_PLACE));
    EXPECT_EQ(in.cbSize, 64u * 4 * 2);
    ASSERT_EQ(m_mft->GetOutputStreamInfo(0, &out), S_OK);
    EXPECT_EQ(out.dwFlags,
              DWORD(MFT_OUTPUT_STREAM_WHOLE_SAMPLES | MFT_OUTPUT_STREAM_SINGLE_SAMPLE_PER_BUFFER |
                    MFT_OUTPUT_STREAM_FIXED_SAMPLE_SIZE | MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES));
    EXPECT_EQ(out.cbSize, 64u * 4 * 2);

    ComPtr<IMFAttributes> attributes, again;
    ASSERT_EQ(m_mft->GetAttributes(attributes.Put()), S_OK);
    // The default of 7 tells a stored zero from a missing attribute, which would come back as 7.
    EXPECT_EQ(MFGetAttributeUINT32(attributes.Get(), MF_SA_D3D_AWARE, 7), 0u);
    // One store, which keeps what the host writes.
    attributes->SetUINT32(MFT_SUPPORT_DYNAMIC_FORMAT_CHANGE, TRUE);
    ASSERT_EQ(m_mft->GetAttributes(again.Put()), S_OK);
    EXPECT_EQ(MFGetAttributeUINT32(again.Get(), MFT_SUPPORT_DYNAMIC_FORMAT_CHANGE, 0), 1u);

    for (MFT_MESSAGE_TYPE m :
         {MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, MFT_MESSAGE_NOTIFY_START_OF_STREAM,
          MFT_MESSAGE_NOTIFY_END_OF_STREAM, MFT_MESSAGE_NOTIFY_END_STREAMING,
          MFT_MESSAGE_COMMAND_DRAIN, MFT_MESSAGE_COMMAND_FLUSH})
        EXPECT_EQ(m_mft->ProcessMessage(m, 0), S_OK) << m;
    EXPECT_EQ(m_mft->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, 1), E_NOTIMPL);
}

TEST_F(Transform, NegotiationSharesTheDmoTypes) {
    ComPtr<IMFMediaType> type;
    // With neither type set the output has nothing to derive an offer from. The input can still
    // offer YUY2, without a picture size to rely on.
    EXPECT_EQ(m_mft->GetOutputAvailableType(0, 0, type.Put()), MF_E_TRANSFORM_TYPE_NOT_SET);
    EXPECT_EQ(m_mft->GetInputAvailableType(1, 0, type.Put()), MF_E_INVALIDSTREAMNUMBER);
    EXPECT_EQ(m_mft->GetInputAvailableType(0, 1, type.Put()), MF_E_NO_MORE_TYPES);
    ASSERT_EQ(m_mft->GetInputAvailableType(0, 0, type.Put()), S_OK);
    GUID subtype{};
    ASSERT_EQ(type->GetGUID(MF_MT_SUBTYPE, &subtype), S_OK);
    EXPECT_TRUE(GuidEquals(subtype, MFVideoFormat_YUY2));

    const auto input = MakeType({720, 480});
    // A test-only call answers whether the type would do but must not store it; the current type
    // is still unset right after.
    ASSERT_EQ(m_mft->SetInputType(0, input.Get(), MFT_SET_TYPE_TEST_ONLY), S_OK);
    EXPECT_EQ(m_mft->GetInputCurrentType(0, type.Put()), MF_E_TRANSFORM_TYPE_NOT_SET);
    ASSERT_EQ(m_mft->SetInputType(0, input.Get(), 0), S_OK);

    // The DMO view sees the same type, as a VIDEOINFOHEADER of the picture.
    DMO_MEDIA_TYPE dmo = {};
    ASSERT_EQ(m_dmo->GetInputCurrentType(0, &dmo), S_OK);
    // 720 * 480 * 2 is 691200 bytes, as YUY2 takes two bytes for a pixel.
    EXPECT_EQ(dmo.lSampleSize, 720u * 480 * 2);
    EXPECT_EQ(m_effect->m_width[0], 720);
    EXPECT_EQ(m_effect->m_height[0], 480);
    // Frees the format block that GetInputCurrentType allocated for the caller.
    MoFreeMediaType(&dmo);

    // The output offer: the input's picture, rate, aspect ratio, interlace.
    ASSERT_EQ(m_mft->GetOutputAvailableType(0, 0, type.Put()), S_OK);
    for (const GUID* key : {&MF_MT_FRAME_SIZE, &MF_MT_FRAME_RATE, &MF_MT_PIXEL_ASPECT_RATIO}) {
        UINT64 want = 0, got = 0;
        input->GetUINT64(*key, &want);
        EXPECT_EQ(type->GetUINT64(*key, &got), S_OK);
        EXPECT_EQ(got, want);
    }
    EXPECT_EQ(MFGetAttributeUINT32(type.Get(), MF_MT_INTERLACE_MODE, 0),
              UINT32(MFVideoInterlace_Progressive));
    EXPECT_EQ(MFGetAttributeUINT32(type.Get(), MF_MT_DEFAULT_STRIDE, 0), 1440u);
    ASSERT_EQ(m_mft->SetOutputType(0, type.Get(), 0), S_OK);
    ComPtr<IMFMediaType> current;
    ASSERT_EQ(m_mft->GetOutputCurrentType(0, current.Put()), S_OK);
    BOOL same = FALSE;
    // Compares every attribute, so the transform must give back exactly what was set and not a
    // type rebuilt from fewer fields.
    EXPECT_EQ(current->Compare(type.Get(), MF_ATTRIBUTES_MATCH_ALL_ITEMS, &same), S_OK);
    EXPECT_TRUE(same);

    // A null type clears, for both views.
    ASSERT_EQ(m_mft->SetInputType(0, nullptr, 0), S_OK);
    EXPECT_EQ(m_mft->GetInputCurrentType(0, type.Put()), MF_E_TRANSFORM_TYPE_NOT_SET);
    EXPECT_EQ(m_dmo->GetInputCurrentType(0, &dmo), DMO_E_TYPE_NOT_SET);
    // The input now offers what the output has.
    ASSERT_EQ(m_mft->GetInputAvailableType(0, 0, type.Put()), S_OK);
    UINT64 size = 0;
    EXPECT_EQ(type->GetUINT64(MF_MT_FRAME_SIZE, &size), S_OK);
    EXPECT_EQ(size, (UINT64{720} << 32) | 480);
}

TEST_F(Transform, TypesSetByADmoHostReadAsMediaFoundationTypes) {
    DMO_MEDIA_TYPE offer = {};
    VIDEOINFOHEADER format = {};
    // This is the size of a BITMAPINFOHEADER. The positive height does not mean bottom-up here:
    // YUY2 pictures are top-down, so the view reports the stride as +64, which is 32 pixels of two
    // bytes.
    format.bmiHeader.biSize = 40;
    format.bmiHeader.biWidth = 32;
    format.bmiHeader.biHeight = 6;
    format.bmiHeader.biBitCount = 16;
    offer.majortype = ids::MEDIATYPE_Video;
    offer.subtype = ids::MEDIASUBTYPE_YUY2;
    offer.bFixedSizeSamples = TRUE;
    offer.lSampleSize = 32 * 6 * 2;
    offer.formattype = ids::FORMAT_VideoInfo;
    offer.cbFormat = sizeof format;
    // The block lives on the stack, so this type must not be passed to MoFreeMediaType.
    offer.pbFormat = reinterpret_cast<BYTE*>(&format);
    ASSERT_EQ(m_dmo->SetInputType(0, &offer, 0), S_OK);
    ComPtr<IMFMediaType> type;
    ASSERT_EQ(m_mft->GetInputCurrentType(0, type.Put()), S_OK);
    UINT64 size = 0;
    EXPECT_EQ(type->GetUINT64(MF_MT_FRAME_SIZE, &size), S_OK);
    EXPECT_EQ(size, (UINT64{32} << 32) | 6);
    EXPECT_EQ(MFGetAttributeUINT32(type.Get(), MF_MT_DEFAULT_STRIDE, 0), 64u);
    // An output of another size is refused, as by the DMO.
    EXPECT_EQ(m_mft->SetOutputType(0, MakeType({34, 6}).Get(), 0), MF_E_INVALIDMEDIATYPE);
    EXPECT_EQ(m_mft->SetOutputType(0, MakeType({32, 6}).Get(), 0), S_OK);
}

TEST_F(Transform, RefusesWhatTheDmoRefuses) {
    // A 64-pixel line needs 128 bytes, so a stride of 126 is too short, while 131 is long enough
    // and is refused for being odd.
    struct Case {
        const char* what;
        TypeDesc type;
    } const cases[] = {
        {"NV12", {.subtype = MFVideoFormat_NV12}},
        {"audio", {.major = MFMediaType_Audio}},
        {"no frame size", {.frameSize = false}},
        {"stride shorter than a line", {.stride = 126}},
        {"odd stride", {.stride = 131}},
        {"samples of varying size", {.fixedSize = 0}},
        {"temporal compression", {.independent = 0}},
        {"no width", {.width = 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto type = MakeType(c.type);
        EXPECT_EQ(m_mft->SetInputType(0, type.Get(), MFT_SET_TYPE_TEST_ONLY),
                  MF_E_INVALIDMEDIATYPE);
        EXPECT_EQ(m_mft->SetInputType(0, type.Get(), 0), MF_E_INVALIDMEDIATYPE);
        EXPECT_EQ(m_mft->SetOutputType(0, type.Get(), 0), MF_E_INVALIDMEDIATYPE);
        // A refusal must leave no trace: neither stream may count as set after the test-only call
        // and the two real ones.
        EXPECT_FALSE(m_effect->HasInputType());
        EXPECT_FALSE(m_effect->HasOutputType());
    }
    EXPECT_EQ(m_mft->SetInputType(1, MakeType({}).Get(), 0), MF_E_INVALIDSTREAMNUMBER);
    EXPECT_EQ(m_mft->SetInputType(0, MakeType({}).Get(), 4), E_INVALIDARG);
    // Against the other stream: another picture size.
    ASSERT_EQ(m_mft->SetInputType(0, MakeType({64, 4}).Get(), 0), S_OK);
    EXPECT_EQ(m_mft->SetOutputType(0, MakeType({64, 5}).Get(), MFT_SET_TYPE_TEST_ONLY),
              MF_E_INVALIDMEDIATYPE);
    // The input is 64 x 4 at this point, so this type fails on its width, as the one before it
    // fails on its height.
    EXPECT_EQ(m_mft->SetOutputType(0, MakeType({66, 4}).Get(), 0), MF_E_INVALIDMEDIATYPE);
    EXPECT_FALSE(m_effect->HasOutputType());
}

// A picture in a buffer of the given layout: lines `pitch` apart (negative:
// bottom-up), the first at `line0`; the rest of the buffer random too.
struct Layout {
    bool twoD;
    LONG pitch;
};

// The first line of a bottom-up picture is the last one in memory: pitch -80 with 5 lines gives 80
// * 4 = 320. The height must be at least 1, since height - 1 is unsigned.
DWORD Line0Offset(LONG pitch, UINT32 height) {
    return pitch < 0 ? static_cast<DWORD>(-pitch) * (height - 1) : 0;
}

// Counts whole pitches for all lines, padding after the last one included: -80 with 5 lines gives
// 400 bytes.
DWORD BufferBytes(LONG pitch, UINT32 height) {
    return static_cast<DWORD>(pitch < 0 ? -pitch : pitch) * height;
}

TEST_F(Transform, EveryByteByThePictureRules) {
    // Width 33 makes 66-byte lines that end in the middle of a YUY2 pixel pair. The cases also
    // take scale and intensity to their ends, 0 and 100, with values in between.
    struct Case {
        UINT32 width, height;
        Layout in, out;
        LONG scale, intensity;
    } const cases[] = {
        {64, 4, {false, 128}, {false, 128}, 100, 100},
        {64, 4, {false, 128}, {false, 128}, 50, 65},
        {33, 3, {false, 66}, {false, 66}, 50, 100},
        {720, 6, {false, 1440}, {false, 1440}, 100, 100},
        {720, 6, {false, 1504}, {false, 1440}, 37, 100}, // padded default stride in
        {40, 5, {true, 96}, {false, 80}, 50, 100},       // 2D with padding in
        {40, 5, {false, 80}, {true, 128}, 1, 26},        // 2D with padding out
        {40, 5, {false, -80}, {false, 80}, 50, 100},     // bottom-up in, top-down out
        {40, 5, {true, -96}, {true, -112}, 100, 100},    // both bottom-up
        {40, 5, {false, 80}, {false, 80}, 0, 100},
        {1920, 2, {false, 3840}, {false, 3840}, 50, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " in " << c.in.pitch
                                          << (c.in.twoD ? " 2D" : "") << " out " << c.out.pitch
                                          << (c.out.twoD ? " 2D" : "") << " scale " << c.scale
                                          << " intensity " << c.intensity);
        // Both types are cleared because the sizes change from case to case, and a new input would
        // be checked against the output left by the case before.
        m_mft->SetOutputType(0, nullptr, 0);
        m_mft->SetInputType(0, nullptr, 0);
        // A contiguous buffer cannot tell its pitch, so the type carries it as the default stride.
        // For a 2D buffer the stride is left out and the transform has to take the pitch from the
        // lock.
        SetTypes(c.width, c.height, c.in.twoD ? std::nullopt : std::optional<LONG>(c.in.pitch),
                 c.out.twoD ? std::nullopt : std::optional<LONG>(c.out.pitch));
        ASSERT_EQ(m_control->put_scale(c.scale), S_OK);
        ASSERT_EQ(m_control->put_Intensity(c.intensity), S_OK);

        GuardedBuffer in(BufferBytes(c.in.pitch, c.height), c.in.twoD, c.in.pitch,
                         Line0Offset(c.in.pitch, c.height));
        GuardedBuffer out(BufferBytes(c.out.pitch, c.height), c.out.twoD, c.out.pitch,
                          Line0Offset(c.out.pitch, c.height));
        // The whole input is random, padding too, so a transform that read padding as picture
        // would give wrong bytes. The seed depends on the size alone, which makes a failure
        // repeatable.
        const auto bytes = testing::RandomBytes(in.capacity(), c.width * 7 + c.height);
        std::memcpy(in.data(), bytes.data(), bytes.size());
        in.length = in.capacity();
        const auto before = std::vector<BYTE>(out.data(), out.data() + out.capacity());

        auto inSample = SampleOf(in.AsMediaBuffer());
        auto outSample = SampleOf(out.AsMediaBuffer());
        ASSERT_EQ(m_mft->ProcessInput(0, inSample.Get(), 0), S_OK);
        ASSERT_EQ(Output(outSample.Get()), S_OK);
        // Both buffers must be unlocked again by the time ProcessOutput returns.
        EXPECT_EQ(in.locks, 0);
        EXPECT_EQ(out.locks, 0);

        const ExpectedPicture look = Look(static_cast<LONG>(c.width));
        // The expected output starts as the untouched fill, and only the picture lines are laid
        // over it. Comparing the whole buffer thus checks the padding as well as the picture.
        std::vector<BYTE> want = before;
        for (UINT32 y = 0; y < c.height; ++y) {
            const BYTE* src =
                in.data() + Line0Offset(c.in.pitch, c.height) + std::ptrdiff_t{c.in.pitch} * y;
            const auto line = look.Line(src);
            std::copy(line.begin(), line.end(),
                      want.begin() + Line0Offset(c.out.pitch, c.height) +
                          std::ptrdiff_t{c.out.pitch} * y);
        }
        EXPECT_EQ(std::vector<BYTE>(out.data(), out.data() + out.capacity()), want);
        // The input is left as it was.
        EXPECT_EQ(std::vector<BYTE>(in.data(), in.data() + in.capacity()), bytes);
        if (!c.out.twoD) {
            // The reported length covers the full pitch of every line: 80 * 5 = 400 bytes for the
            // narrow pictures.
            EXPECT_EQ(out.length, BufferBytes(c.out.pitch, c.height));
        }
    }
}

// The platform's own buffers: a 2D one (its pitch its own choice) into a
// contiguous one, and back.
TEST_F(Transform, ThePlatformsOwnBuffers) {
    constexpr UINT32 kWidth = 50, kHeight = 6;
    SetTypes(kWidth, kHeight);
    ASSERT_EQ(m_control->put_scale(50), S_OK);
    const auto bytes = testing::RandomBytes(kWidth * kHeight * 2, 11);
    ComPtr<IMFMediaBuffer> twoD, flat;
    ASSERT_EQ(MFCreate2DMediaBuffer(kWidth, kHeight, kYuy2, FALSE, twoD.Put()), S_OK);
    ASSERT_EQ(MFCreateMemoryBuffer(kWidth * kHeight * 2, flat.Put()), S_OK);
    ComPtr<IMF2DBuffer> lines;
    ASSERT_EQ(twoD->QueryInterface(IID_IMF2DBuffer, lines.PutVoid()), S_OK);
    // Line by line: Wine 8 has no ContiguousCopyFrom.
    BYTE* line0 = nullptr;
    LONG pitch = 0;
    ASSERT_EQ(lines->Lock2D(&line0, &pitch), S_OK);
    // The line is 100 bytes. Without padding in the platform's buffer the test would not show that
    // the transform uses the pitch and not the width.
    EXPECT_GT(pitch, LONG{kWidth * 2}) << "a pitch wider than the line, as the platform pads";
    for (UINT32 y = 0; y < kHeight; ++y)
        std::memcpy(line0 + std::ptrdiff_t{pitch} * y, bytes.data() + y * kWidth * 2, kWidth * 2);
    lines->Unlock2D();
    // Worked out now, while the scale is still 50. Look reads the current settings, and the scale
    // is set to 100 further down.
    const auto expected = Look(kWidth).Frame(bytes, kWidth * 2);

    auto in = SampleOf(twoD.Get());
    auto out = SampleOf(flat.Get());
    ASSERT_EQ(m_mft->ProcessInput(0, in.Get(), 0), S_OK);
    ASSERT_EQ(Output(out.Get()), S_OK);
    BYTE* data = nullptr;
    DWORD length = 0;
    ASSERT_EQ(flat->Lock(&data, nullptr, &length), S_OK);
    // The length comes from the buffer, so this also checks that the transform set it to the whole
    // frame of 600 bytes.
    EXPECT_EQ(std::vector<BYTE>(data, data + length), expected);
    flat->Unlock();

    // Back into a fresh 2D buffer: its picture, line by line.
    ComPtr<IMFMediaBuffer> again;
    ASSERT_EQ(MFCreate2DMediaBuffer(kWidth, kHeight, kYuy2, FALSE, again.Put()), S_OK);
    auto back = SampleOf(again.Get());
    ASSERT_EQ(m_control->put_scale(100), S_OK);
    // The first output is the second input. This works because the first pass set the data length
    // of the flat buffer, which ProcessInput checks for a contiguous buffer.
    ASSERT_EQ(m_mft->ProcessInput(0, out.Get(), 0), S_OK);
    ASSERT_EQ(Output(back.Get()), S_OK);
    ComPtr<IMF2DBuffer> againLines;
    ASSERT_EQ(again->QueryInterface(IID_IMF2DBuffer, againLines.PutVoid()), S_OK);
    std::vector<BYTE> picture(bytes.size());
    ASSERT_EQ(againLines->Lock2D(&line0, &pitch), S_OK);
    for (UINT32 y = 0; y < kHeight; ++y)
        std::memcpy(picture.data() + y * kWidth * 2, line0 + std::ptrdiff_t{pitch} * y, kWidth * 2);
    againLines->Unlock2D();
    // The frame expected from the first pass is the source here, so the picture has gone through
    // the effect twice.
    EXPECT_EQ(picture, Look(kWidth).Frame(expected, kWidth * 2));
}

TEST_F(Transform, InPlaceWhenTheHostGivesNoSample) {
    SetTypes(64, 4);
    ASSERT_EQ(m_control->put_scale(50), S_OK);
    GuardedBuffer in(64 * 4 * 2);
    const auto bytes = testing::RandomBytes(in.capacity(), 3);
    std::memcpy(in.data(), bytes.data(), bytes.size());
    in.length = in.capacity();
    auto sample = SampleOf(in.AsMediaBuffer());
    sample->SetSampleTime(400000);
    ASSERT_EQ(m_mft->ProcessInput(0, sample.Get(), 0), S_OK);
    ComPtr<IMFSample> got;
    // With no sample from the host the transform hands back the very one it was holding, changed
    // in place; the output stream flags announce that it can provide samples.
    ASSERT_EQ(Output(nullptr, &got), S_OK);
    EXPECT_EQ(got.Get(), sample.Get());
    // Checked against the saved copy, since the buffer itself has been overwritten. 128 is the
    // line length of 64 pixels.
    EXPECT_EQ(std::vector<BYTE>(in.data(), in.data() + in.capacity()), Look(64).Frame(bytes, 128));
}

TEST_F(Transform, StreamingModel) {
    GuardedBuffer in(64 * 4 * 2), out(64 * 4 * 2);
    in.length = in.capacity();
    auto inSample = SampleOf(in.AsMediaBuffer());
    auto outSample = SampleOf(out.AsMediaBuffer());
    EXPECT_EQ(m_mft->ProcessInput(0, inSample.Get(), 0), MF_E_TRANSFORM_TYPE_NOT_SET);
    SetTypes(64, 4);
    EXPECT_EQ(Output(outSample.Get()), MF_E_TRANSFORM_NEED_MORE_INPUT);
    EXPECT_EQ(m_mft->ProcessInput(1, inSample.Get(), 0), MF_E_INVALIDSTREAMNUMBER);
    EXPECT_EQ(m_mft->ProcessInput(0, nullptr, 0), E_POINTER);

    // Time, duration, flags and attributes go to the output.
    inSample->SetSampleTime(1234567);
    // The unit is 100 nanoseconds, so this is about 33.37 ms, one frame at 30000/1001 frames a
    // second.
    inSample->SetSampleDuration(333667);
    inSample->SetUINT32(MFSampleExtension_CleanPoint, TRUE);
    inSample->SetUINT32(MFSampleExtension_Discontinuity, TRUE);
    ASSERT_EQ(m_mft->ProcessInput(0, inSample.Get(), 0), S_OK);
    // The transform holds one sample at a time and refuses the next until the first has been taken
    // out or flushed.
    EXPECT_EQ(m_mft->ProcessInput(0, inSample.Get(), 0), MF_E_NOTACCEPTING);
    DWORD flags = 0;
    EXPECT_EQ(m_mft->GetInputStatus(0, &flags), S_OK);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(m_mft->GetOutputStatus(&flags), S_OK);
    EXPECT_EQ(flags, DWORD(MFT_OUTPUT_STATUS_SAMPLE_READY));
    // The DMO view holds the same input.
    EXPECT_EQ(m_dmo->GetInputStatus(0, &flags), S_OK);
    EXPECT_EQ(flags, 0u);
    // Types stay while a sample is held.
    EXPECT_EQ(m_mft->SetInputType(0, MakeType({64, 4}).Get(), 0),
              MF_E_TRANSFORM_CANNOT_CHANGE_MEDIATYPE_WHILE_PROCESSING);
    ASSERT_EQ(Output(outSample.Get()), S_OK);
    LONGLONG value = 0;
    EXPECT_EQ(outSample->GetSampleTime(&value), S_OK);
    EXPECT_EQ(value, 1234567);
    EXPECT_EQ(outSample->GetSampleDuration(&value), S_OK);
    EXPECT_EQ(value, 333667);
    EXPECT_EQ(MFGetAttributeUINT32(outSample.Get(), MFSampleExtension_CleanPoint, 0), 1u);
    EXPECT_EQ(MFGetAttributeUINT32(outSample.Get(), MFSampleExtension_Discontinuity, 0), 1u);
    // The held input is used up by one output, so the next call has nothing to work on.
    EXPECT_EQ(Output(outSample.Get()), MF_E_TRANSFORM_NEED_MORE_INPUT);

    // A sample without a time gives an output without one.
    auto plain = SampleOf(in.AsMediaBuffer());
    // A fresh output sample is needed here: outSample already carries a time from the frame before
    // and could not show that none was set.
    auto plainOut = SampleOf(out.AsMediaBuffer());
    ASSERT_EQ(m_mft->ProcessInput(0, plain.Get(), 0), S_OK);
    ASSERT_EQ(Output(plainOut.Get()), S_OK);
    EXPECT_EQ(plainOut->GetSampleTime(&value), MF_E_NO_SAMPLE_TIMESTAMP);

    // Flush drops the held sample; drain lets it come out first.
    ASSERT_EQ(m_mft->ProcessInput(0, plain.Get(), 0), S_OK);
    ASSERT_EQ(m_mft->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0), S_OK);
    EXPECT_EQ(m_mft->GetInputStatus(0, &flags), S_OK);
    // An input that accepts data again is the visible sign that nothing is held any more.
    EXPECT_EQ(flags, DWORD(MFT_INPUT_STATUS_ACCEPT_DATA));
    EXPECT_EQ(Output(outSample.Get()), MF_E_TRANSFORM_NEED_MORE_INPUT);
    ASSERT_EQ(m_mft->ProcessInput(0, plain.Get(), 0), S_OK);
    ASSERT_EQ(m_mft->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0), S_OK);
    EXPECT_EQ(Output(outSample.Get()), S_OK);
    EXPECT_EQ(Output(outSample.Get()), MF_E_TRANSFORM_NEED_MORE_INPUT);
    // A DMO flush empties the one held input too.
    ASSERT_EQ(m_mft->ProcessInput(0, plain.Get(), 0), S_OK);
    ASSERT_EQ(m_dmo->Flush(), S_OK);
    EXPECT_EQ(Output(outSample.Get()), MF_E_TRANSFORM_NEED_MORE_INPUT);
}

TEST_F(Transform, HostChangesTheSizeBetweenFrames) {
    SetTypes(64, 4);
    for (UINT32 width : {64u, 96u}) {
        if (width != 64) {
            // The old 64 x 4 output has to go first; while it stands, an input of 96 x 3 does not
            // match it. The effect itself is kept, so anything it remembers from the first size
            // would spoil the second frame.
            m_mft->SetOutputType(0, nullptr, 0);
            SetTypes(width, 3);
        }
        const UINT32 height = width == 64 ? 4 : 3;
        GuardedBuffer in(width * height * 2), out(width * height * 2);
        const auto bytes = testing::RandomBytes(in.capacity(), width);
        std::memcpy(in.data(), bytes.data(), bytes.size());
        in.length = in.capacity();
        auto inSample = SampleOf(in.AsMediaBuffer());
        auto outSample = SampleOf(out.AsMediaBuffer());
        ASSERT_EQ(m_mft->ProcessInput(0, inSample.Get(), 0), S_OK);
        ASSERT_EQ(Output(outSample.Get()), S_OK);
        EXPECT_EQ(std::vector<BYTE>(out.data(), out.data() + out.capacity()),
                  Look(static_cast<LONG>(width)).Frame(bytes, width * 2));
    }
}

TEST_F(Transform, ShortBuffersAreRefusedWithoutATouchOutside) {
    SetTypes(64, 4);
    const DWORD frame = 64 * 4 * 2;
    {
        // A partial input: one byte short.
        GuardedBuffer in(frame);
        // The memory is large enough but the valid length is 511 of 512 bytes, so the check has to
        // look at the length and not at the capacity.
        in.length = frame - 1;
        auto sample = SampleOf(in.AsMediaBuffer());
        EXPECT_EQ(m_mft->ProcessInput(0, sample.Get(), 0), MF_E_BUFFERTOOSMALL);
        auto empty = SampleOf(nullptr);
        EXPECT_EQ(m_mft->ProcessInput(0, empty.Get(), 0), E_INVALIDARG);
    }
    {
        // An output one byte short is refused and the input stays held.
        GuardedBuffer in(frame), small(frame - 1), out(frame);
        in.length = frame;
        auto inSample = SampleOf(in.AsMediaBuffer());
        auto smallSample = SampleOf(small.AsMediaBuffer());
        ASSERT_EQ(m_mft->ProcessInput(0, inSample.Get(), 0), S_OK);
        // The size is checked before any work is done: the small buffer is left unlocked with its
        // length still zero, and the same input then goes out through a buffer that fits.
        EXPECT_EQ(Output(smallSample.Get()), MF_E_BUFFERTOOSMALL);
        EXPECT_EQ(small.locks, 0);
        EXPECT_EQ(small.length, 0u);
        auto outSample = SampleOf(out.AsMediaBuffer());
        EXPECT_EQ(Output(outSample.Get()), S_OK);
    }
    {
        // 2D buffers whose lines would run past their end.
        GuardedBuffer in(128 * 3 + 128, true, 128), out(frame, true, 160);
        auto inSample = SampleOf(in.AsMediaBuffer());
        auto outSample = SampleOf(out.AsMediaBuffer());
        ASSERT_EQ(m_mft->ProcessInput(0, inSample.Get(), 0), S_OK);
        EXPECT_EQ(Output(outSample.Get()), MF_E_BUFFERTOOSMALL);
        // The refused output left its input held, so it is flushed before the next one goes in.
        m_mft->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0);
        GuardedBuffer shortIn(128 * 3 + 127, true, 128), fine(frame);
        auto shortSample = SampleOf(shortIn.AsMediaBuffer());
        auto fineSample = SampleOf(fine.AsMediaBuffer());
        // The data length of this 2D buffer is still zero and the input is accepted all the same.
        // Its lines are measured when it is locked for the output: 512 bytes needed, 511 there.
        ASSERT_EQ(m_mft->ProcessInput(0, shortSample.Get(), 0), S_OK);
        EXPECT_EQ(Output(fineSample.Get()), MF_E_BUFFERTOOSMALL);
        EXPECT_EQ(shortIn.locks, 0);
        m_mft->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0); // before the buffers go
    }
}

TEST_F(Transform, SwitchedOffTheLinesPass) {
    SetTypes(64, 4);
    ComPtr<IEffectEnable> enable;
    ASSERT_EQ(m_control->QueryInterface(ids::IID_IEffectEnable, enable.PutVoid()), S_OK);
    ASSERT_EQ(enable->SetEnable(0), S_OK);
    GuardedBuffer in(64 * 4 * 2), out(64 * 4 * 2);
    const auto bytes = testing::RandomBytes(in.capacity(), 9);
    std::memcpy(in.data(), bytes.data(), bytes.size());
    in.length = in.capacity();
    auto inSample = SampleOf(in.AsMediaBuffer());
    auto outSample = SampleOf(out.AsMediaBuffer());
    ASSERT_EQ(m_mft->ProcessInput(0, inSample.Get(), 0), S_OK);
    ASSERT_EQ(Output(outSample.Get()), S_OK);
    // Switched off, the effect still delivers a frame into the host's sample: a plain copy of the
    // input.
    EXPECT_EQ(std::vector<BYTE>(out.data(), out.data() + out.capacity()), bytes);
}

TEST_F(Transform, NoViewWithoutMediaFoundation) {
    // The probe is shared by the whole process, so the old one is kept and put back at the end for
    // the tests that follow.
    const auto previous =
        SetMediaFoundationProbe(+[]() -> const MediaFoundation* { return nullptr; });
    ComPtr<ILumisect> other;
    // The effect is created after the probe was replaced. It must still work as a DMO and simply
    // not offer IMFTransform.
    ASSERT_EQ(CreateEffectInstance(nullptr, ids::IID_ILumisect, other.PutVoid()), S_OK);
    ComPtr<IMFTransform> mft;
    EXPECT_EQ(other->QueryInterface(IID_IMFTransform, mft.PutVoid()), E_NOINTERFACE);
    SetMediaFoundationProbe(previous);
}

} // namespace
} // namespace lumisect

#endif

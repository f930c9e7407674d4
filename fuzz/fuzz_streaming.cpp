// Type negotiation and streaming on one effect object, driven by a byte
// stream: each step picks a call (set, test or clear a type with an arbitrary
// format block, parameter writes, ProcessInput, ProcessOutput, in-place
// Process, Flush, ...) and its arguments. Every buffer and format block lies
// against unmapped pages, so any access outside it faults. Besides memory
// safety the run checks what a host relies on: output lengths within the
// capacity, time stamps carried to the outputs, Scale kept within 0..100 and
// every reference given back once the object is gone.
#include "harness/counted.h"
#include "harness/effect_object.h"
#include "support/video_type.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace lumisect::fuzz {
namespace {

constexpr GUID kOtherSubtype = {
    0x59565955, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
constexpr std::size_t kMaxBuffer = 1 << 18;
// Upper limit for a randomly chosen cbFormat. It is drawn without regard to the layout, so the
// size can disagree with the format type.
constexpr std::size_t kMaxFormat = 512;

GUID RandomGuid(FuzzedDataProvider& in) {
    GUID g{};
    const auto bytes = in.ConsumeBytes<std::uint8_t>(sizeof g);
    // ConsumeBytes returns fewer bytes than asked for near the end of the input. The part not
    // covered stays zero from the initialiser, and an empty vector, whose data() may be null,
    // never reaches memcpy.
    if (!bytes.empty())
        std::memcpy(&g, bytes.data(), bytes.size());
    return g;
}

// Mostly small picture dimensions, sometimes anything.
LONG Dimension(FuzzedDataProvider& in) {
    // One draw in four gives 0, two give a small value that may be negative, and one gives any
    // LONG, so products of two dimensions can also go past 32 bits.
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
        return 0;
    case 1:
    case 2:
        return in.ConsumeIntegralInRange<LONG>(-8, 96);
    default:
        return in.ConsumeIntegral<LONG>();
    }
}

// A proposed media type's description: mostly YUY2 video with a format block
// of either layout, sometimes anything. `withUnknown` asks for a pUnk.
testing::VideoTypeDesc ProposedType(FuzzedDataProvider& in, bool* withUnknown) {
    // One 16-bit word decides the whole shape: two bits each for major type, subtype and format
    // type, then single bits for the deviations. A shape of 0 gives YUY2 video with a
    // FORMAT_VideoInfo block of the normal size, fixed-size samples and 16 bits per pixel; each
    // deviation has to be switched on by a set bit.
    const auto shape = in.ConsumeIntegral<std::uint16_t>();
    testing::VideoTypeDesc d;
    switch (shape & 3) {
    case 0:
    case 1:
        d.majortype = ids::MEDIATYPE_Video;
        break;
    case 2:
        d.majortype = GUID{};
        break;
    default:
        d.majortype = RandomGuid(in);
    }
    switch ((shape >> 2) & 3) {
    case 0:
    case 1:
        d.subtype = ids::MEDIASUBTYPE_YUY2;
        break;
    case 2:
        d.subtype = kOtherSubtype;
        break;
    default:
        d.subtype = RandomGuid(in);
    }
    switch ((shape >> 4) & 3) {
    case 0:
        d.formattype = ids::FORMAT_VideoInfo;
        break;
    case 1:
        d.formattype = ids::FORMAT_VideoInfo2;
        d.videoInfo2 = true;
        break;
    case 2:
        // videoInfo2 stays false for a random or zero format type, so these carry a block with the
        // size and header position of the VideoInfo layout.
        d.formattype = RandomGuid(in);
        break;
    default:
        d.formattype = GUID{};
        break;
    }
    d.fixedSizeSamples = (shape & 0x40) ? 0 : 1;
    // The value 2 is a BOOL that is neither TRUE nor FALSE, for code that compares with TRUE
    // instead of testing for nonzero.
    d.temporalCompression = (shape & 0x80) ? in.ConsumeIntegralInRange<BOOL>(0, 2) : 0;
    d.sampleSize = in.ConsumeIntegral<ULONG>();
    *withUnknown = (shape & 0x100) != 0;

    std::size_t size = d.videoInfo2 ? testing::kVideoInfo2Size : testing::kVideoInfoSize;
    if (shape & 0x200)
        size = in.ConsumeIntegralInRange<std::size_t>(0, kMaxFormat);
    // Set before the early return below, so a description can state a nonzero cbFormat while
    // formatBlock is false.
    d.cbFormat = static_cast<ULONG>(size);
    d.formatBlock = (shape & 0x400) == 0;
    if (!d.formatBlock)
        return d;
    // rcSource and rcTarget: right and bottom are the edges the effect reads.
    d.source.right = Dimension(in);
    d.source.bottom = Dimension(in);
    d.target.right = Dimension(in);
    d.target.bottom = Dimension(in);
    // The bitmap header, sometimes at the other layout's offset.
    const bool swapped = (shape & 0x800) != 0;
    // The bitmap header follows at byte 48 in a VIDEOINFOHEADER and at byte 72 in a
    // VIDEOINFOHEADER2. The comparison acts as an exclusive or: VideoInfo2 gives 72, or 48 when
    // swapped, and the other layout the reverse.
    d.headerOffset = (d.videoInfo2 != swapped) ? 72 : 48;
    d.width = Dimension(in);
    d.height = Dimension(in);
    d.bitCount = (shape & 0x1000) ? in.ConsumeIntegral<std::uint16_t>() : std::uint16_t{16};
    return d;
}

// What the host expects of the held input, kept beside the effect.
struct HeldModel {
    bool holding = false;
    // Input bytes the effect has not yet taken. Input sets it to the full buffer size and Output
    // lowers it by what each successful call consumed.
    DWORD remaining = 0;
    bool hasTime = false;
    REFERENCE_TIME timestamp = 0;
    REFERENCE_TIME timeLength = 0;
};

// Owns the effect and everything lent to it. The steps share m_held, the expected state of the
// held input, which Input fills, Output checks and reduces, and Misc clears on a flush. The checks
// after a call stop the run at once; the reference counts are checked in the destructor.
class Session {
public:
    explicit Session(FuzzedDataProvider& in)
        : m_in(in), m_effect(in.ConsumeBool(), in.ConsumeIntegralInRange<int>(0, 3)) {}

    ~Session() {
        // Gives back the locks that Misc took and has not released, while the object still exists.
        while (m_lockDepth-- > 0)
            m_effect.MediaObject()->Lock(0);
        // Destroyed explicitly, because the member's own destructor would run only after this
        // body, too late for the reference checks below.
        m_effect.Destroy();
        m_unknown.ExpectOnlyOwner();
        for (auto& b : m_buffers)
            ExpectOnlyOwner(*b);
    }

    void Run() {
        // The step limit bounds the time spent on one input. A step that starts with too few bytes
        // still completes, since the provider then returns the lowest value of each range.
        for (int step = 0; step < 64 && m_in.remaining_bytes() > 0; ++step)
            Step();
    }

private:
    testing::TestBuffer& NewBuffer(std::size_t capacity, DWORD length) {
        // Buffers are kept until the session ends, as the effect may hold a reference across
        // steps. The vector stores pointers, so its growth does not move a buffer that the effect
        // or a caller still refers to.
        m_buffers.push_back(NewGuardedBuffer(capacity, length));
        return *m_buffers.back();
    }

    std::size_t BufferSize() {
        // Whole lines of the current input width are the interesting sizes.
        const LONG stride = m_effect.Object().m_stride[0];
        // The stride comes from whatever type was last accepted. It must be positive and no larger
        // than kMaxBuffer, or the division below would fail or leave no room for a single line.
        if (m_in.ConsumeBool() && stride > 0 && static_cast<std::size_t>(stride) <= kMaxBuffer) {
            const std::size_t lines =
                m_in.ConsumeIntegralInRange<std::size_t>(0, kMaxBuffer / stride);
            // The offset puts sizes just short of or just past a line boundary: with a stride of
            // 192, two lines and -8 give 376 bytes. The sum is signed because zero lines with a
            // negative offset would wrap; the clamp turns that into 0.
            const long long size =
                static_cast<long long>(lines * stride) + m_in.ConsumeIntegralInRange<int>(-8, 8);
            return static_cast<std::size_t>(std::clamp<long long>(size, 0, kMaxBuffer));
        }
        return m_in.ConsumeIntegralInRange<std::size_t>(0, 4096);
    }

    void Fill(BYTE* p, std::size_t n) {
        const std::uint8_t seed = m_in.ConsumeIntegral<std::uint8_t>();
        // The multiplier is made odd so that the byte values run through the full range, and the
        // shifted term changes the pattern every 128 bytes. With seed 4 the multiplier is 5: p[3]
        // is 15 and p[200] is 1001 modulo 256, which is 233.
        for (std::size_t i = 0; i < n; ++i)
            p[i] = static_cast<BYTE>(i * (seed | 1) + (i >> 7));
    }

    void CheckScale() {
        // Starts out of range, so a getter that returns S_OK without writing the value fails the
        // check as well.
        LONG scale = -1;
        if (m_effect.Lumisect()->get_scale(&scale) == S_OK && (scale < 0 || scale > 100))
            Fail("Scale outside 0..100");
        MP_DATA value = -1;
        // Written as a negated range test so that a NaN, for which both comparisons are false, is
        // reported too.
        if (m_effect.Params()->GetParam(0, &value) == S_OK && !(value >= 0 && value <= 100))
            Fail("Scale parameter outside 0..100");
    }

    void SetType(bool output) {
        bool withUnknown = false;
        testing::VideoType t(ProposedType(m_in, &withUnknown));
        // Lent without an AddRef. A reference the effect takes for a copy of the type has to be
        // returned by the time the destructor checks m_unknown.
        if (withUnknown)
            t.get()->pUnk = &m_unknown;
        const DWORD index =
            m_in.ConsumeProbability<float>() < 0.9f ? 0 : m_in.ConsumeIntegral<DWORD>();
        DWORD flags = 0;
        // Half of the draws leave the flags at 0, a plain set. The others test, clear or pass
        // arbitrary bits.
        switch (m_in.ConsumeIntegralInRange<int>(0, 5)) {
        case 0:
            flags = DMO_SET_TYPEF_TEST_ONLY;
            break;
        case 1:
            flags = DMO_SET_TYPEF_CLEAR;
            break;
        case 2:
            flags = m_in.ConsumeIntegral<DWORD>();
            break;
        default:
            break;
        }
        // Chosen independently of the flags, so a null type occurs with a plain set and a test as
        // well as with a clear.
        const DMO_MEDIA_TYPE* pmt = m_in.ConsumeProbability<float>() < 0.05f ? nullptr : t.get();
        IMediaObject* mo = m_effect.MediaObject();
        if (output)
            mo->SetOutputType(index, pmt, flags);
        else
            mo->SetInputType(index, pmt, flags);
    }

    void ReadTypes() {
        IMediaObject* mo = m_effect.MediaObject();
        const DWORD stream = m_in.ConsumeIntegralInRange<DWORD>(0, 1);
        const DWORD typeIndex = m_in.ConsumeIntegralInRange<DWORD>(0, 1);
        DMO_MEDIA_TYPE mt{};
        HRESULT hr;
        switch (m_in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            hr = mo->GetInputType(stream, typeIndex, &mt);
            break;
        case 1:
            hr = mo->GetOutputType(stream, typeIndex, &mt);
            break;
        case 2:
            hr = mo->GetInputCurrentType(stream, &mt);
            break;
        default:
            hr = mo->GetOutputCurrentType(stream, &mt);
            break;
        }
        if (hr == S_OK) {
            // A copy the caller owns: touch all of it, then free it.
            volatile BYTE sink = 0;
            // Reads as many bytes as the copy claims to have, so a cbFormat larger than its
            // allocation is touched. The volatile sink keeps the compiler from dropping the loop.
            for (ULONG i = 0; mt.pbFormat && i < mt.cbFormat; ++i)
                sink = sink + mt.pbFormat[i];
            // Also releases the copy's pUnk, which the final count of m_unknown depends on.
            MoFreeMediaType(&mt);
        }
        DWORD a = 0, b = 0, c = 0;
        mo->GetInputSizeInfo(stream, &a, &b, &c);
        mo->GetOutputSizeInfo(stream, &a, &b);
        mo->GetStreamCount(&a, &b);
        mo->GetInputStreamInfo(stream, &a);
        mo->GetOutputStreamInfo(stream, &a);
        mo->GetInputStatus(stream, &a);
    }

    void WriteParam() {
        switch (m_in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: {
            const DWORD index = m_in.ConsumeIntegralInRange<DWORD>(0, 2);
            MP_DATA v;
            if (m_in.ConsumeBool()) {
                v = static_cast<MP_DATA>(m_in.ConsumeIntegralInRange<int>(-20, 120));
            } else {
                // Raw bits reach the float values a conversion from an integer cannot produce,
                // such as NaN, infinities and denormals.
                const auto bits = m_in.ConsumeIntegral<std::uint32_t>();
                std::memcpy(&v, &bits, sizeof v);
            }
            m_effect.Params()->SetParam(index, v);
            break;
        }
        case 1:
            m_effect.Lumisect()->put_scale(m_in.ConsumeBool()
                                               ? m_in.ConsumeIntegralInRange<LONG>(-5, 105)
                                               : m_in.ConsumeIntegral<LONG>());
            break;
        case 2:
            m_effect.Lumisect()->put_Intensity(m_in.ConsumeIntegral<LONG>());
            break;
        default:
            m_effect.Enable()->SetEnable(m_in.ConsumeIntegralInRange<DWORD>(0, 2));
            break;
        }
        // Runs after every kind of write, so a change to Intensity, the enable state or another
        // parameter that disturbs Scale is noticed as well.
        CheckScale();
    }

    void Input() {
        const std::size_t size = BufferSize();
        testing::TestBuffer& buffer = NewBuffer(size, static_cast<DWORD>(size));
        Fill(buffer.data(), size);
        buffer.SealWhenReleased();
        buffer.FailGetBufferAndLength(m_in.ConsumeProbability<float>() < 0.03f ? E_FAIL : S_OK);
        const DWORD index = m_in.ConsumeProbability<float>() < 0.95f ? 0 : 1;
        // Covers all combinations of the three input flags: sync point, time and time length.
        const DWORD flags = m_in.ConsumeIntegralInRange<DWORD>(0, 7);
        const REFERENCE_TIME ts = m_in.ConsumeIntegral<REFERENCE_TIME>();
        const REFERENCE_TIME tl = m_in.ConsumeIntegral<REFERENCE_TIME>();
        const bool null = m_in.ConsumeProbability<float>() < 0.03f;
        const HRESULT hr =
            m_effect.MediaObject()->ProcessInput(index, null ? nullptr : &buffer, flags, ts, tl);
        // Only an accepted buffer replaces the model. After a refusal the earlier input, if there
        // was one, is still expected to be held with its remaining bytes and time stamps.
        if (hr == S_OK) {
            m_held.holding = true;
            m_held.remaining = static_cast<DWORD>(size);
            m_held.hasTime = (flags & DMO_INPUT_DATA_BUFFERF_TIME) != 0;
            m_held.timestamp = ts;
            m_held.timeLength = tl;
        }
    }

    void Output() {
        const std::size_t capacity = BufferSize();
        // The buffer starts with an arbitrary length in use, so the checks below do not rely on a
        // length that happened to be zero beforehand.
        testing::TestBuffer& buffer = NewBuffer(
            capacity, m_in.ConsumeIntegralInRange<DWORD>(0, static_cast<DWORD>(capacity)));
        buffer.FailGetMaxLength(m_in.ConsumeProbability<float>() < 0.03f ? E_FAIL : S_OK);
        buffer.FailSetLength(m_in.ConsumeProbability<float>() < 0.03f ? E_FAIL : S_OK);
        buffer.FailGetBufferAndLength(m_in.ConsumeProbability<float>() < 0.03f ? E_FAIL : S_OK);
        // Two entries because the count passed can be 2; the second has a null pBuffer.
        DMO_OUTPUT_DATA_BUFFER out[2] = {};
        out[0].pBuffer = m_in.ConsumeProbability<float>() < 0.05f ? nullptr : &buffer;
        // Arbitrary bits on entry mean that a stale incomplete flag shows up in the check below
        // unless the call writes the field itself.
        out[0].dwStatus = m_in.ConsumeIntegral<DWORD>();
        const DWORD count =
            m_in.ConsumeProbability<float>() < 0.95f ? 1 : m_in.ConsumeIntegralInRange<DWORD>(0, 2);
        DWORD status = 0xDEADBEEF;
        DWORD* pStatus = m_in.ConsumeBool() ? &status : nullptr;
        const HRESULT hr = m_effect.MediaObject()->ProcessOutput(
            m_in.ConsumeIntegral<DWORD>(), count,
            m_in.ConsumeProbability<float>() < 0.03f ? nullptr : out, pStatus);
        if (hr != S_OK || !m_held.holding)
            return;
        // What the call took is what the effect no longer holds. With the
        // same line layout on both streams (or bypassed) the output length is
        // the input bytes taken: a partial output may stop at a line boundary
        // short of the capacity, but an input that fits must come out whole.
        // With different layouts the output holds whole output lines. Every
        // call must make progress.
        const auto& e = m_effect.Object();
        const DWORD left = e.m_heldBuffer ? e.m_heldLength : 0;
        // Checked before the subtraction, which is unsigned and would wrap.
        if (left > m_held.remaining)
            Fail("the held input grew");
        const DWORD take = m_held.remaining - left;
        const bool sameLayout = e.m_enabled == 0 || e.m_stride[0] == e.m_stride[1] ||
                                e.m_stride[0] <= 0 || e.m_stride[1] <= 0;
        if (buffer.length() > capacity)
            Fail("output length beyond the capacity");
        // With both strides at 192, 576 bytes remaining and a capacity of 400, taking 384 bytes
        // with an output length of 384 passes. With a capacity of 576 or more, all 576 must be
        // taken.
        if (sameLayout &&
            (buffer.length() != take || (m_held.remaining <= capacity && take != m_held.remaining)))
            Fail("output length does not match the input bytes taken");
        // An empty input is exempt, as it has nothing to take. For any other input, a call that
        // cannot take a byte must return something other than S_OK.
        if (m_held.remaining > 0 && take == 0)
            Fail("no progress");
        // The mask 6 is the time bit (2) and the time length bit (4). Both are required as soon as
        // the input had its time flag, whether or not its time length flag was set.
        if (m_held.hasTime &&
            ((out[0].dwStatus & 6) != 6 || out[0].rtTimestamp != m_held.timestamp ||
             out[0].rtTimelength != m_held.timeLength))
            Fail("time stamp not carried to the output");
        const bool incomplete = (out[0].dwStatus & DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE) != 0;
        if (incomplete != (take < m_held.remaining))
            Fail("incomplete flag wrong");
        // The time stamps stay in the model after a partial output, so each further piece of the
        // same input is expected to carry the same ones.
        m_held.remaining -= take;
        if (!incomplete)
            m_held = HeldModel{};
    }

    void InPlace() {
        const std::size_t size = BufferSize();
        // Lives only for this step, so the effect must not keep the pointer. The held model is
        // left alone: a later Output still expects the held input to be as it was before the
        // in-place call.
        testing::GuardedBytes block(size);
        if (!block.data())
            Fail("no memory for a frame");
        Fill(block.data(), size);
        const bool null = m_in.ConsumeProbability<float>() < 0.03f;
        m_effect.InPlace()->Process(static_cast<ULONG>(size), null ? nullptr : block.data(),
                                    m_in.ConsumeIntegral<REFERENCE_TIME>(),
                                    m_in.ConsumeIntegral<DWORD>());
    }

    void Misc() {
        IMediaObject* mo = m_effect.MediaObject();
        switch (m_in.ConsumeIntegralInRange<int>(0, 5)) {
        case 0:
            mo->Flush();
            // Nothing is expected to be held after this, so Output skips its checks until Input is
            // accepted again.
            m_held = HeldModel{};
            break;
        case 1:
            mo->FreeStreamingResources();
            m_held = HeldModel{};
            break;
        case 2:
            mo->AllocateStreamingResources();
            mo->Discontinuity(m_in.ConsumeIntegral<DWORD>());
            break;
        case 3:
            // Counted only on success, and the depth may exceed 1. The following steps run on this
            // same thread with the lock held, so the effect's calls must work under it.
            if (mo->Lock(1) == S_OK)
                ++m_lockDepth;
            break;
        case 4:
            // The depth is tested first so that an unlock without a matching lock is never sent.
            if (m_lockDepth > 0 && mo->Lock(0) == S_OK)
                --m_lockDepth;
            break;
        default: {
            DWORD a1 = 0, a2 = 0;
            m_effect.Challenge()->Respond(m_in.ConsumeIntegral<DWORD>(), &a1,
                                          m_in.ConsumeIntegral<DWORD>(), &a2);
            m_effect.Merit()->GetMerit(&a1);
            break;
        }
        }
    }

    void Step() {
        // Type calls get four draws in ten, since the other steps depend on the types set; each
        // remaining step gets one.
        switch (m_in.ConsumeIntegralInRange<int>(0, 9)) {
        case 0:
        case 1:
            SetType(false);
            break;
        case 2:
        case 3:
            SetType(true);
            break;
        case 4:
            ReadTypes();
            break;
        case 5:
            WriteParam();
            break;
        case 6:
            Input();
            break;
        case 7:
            Output();
            break;
        case 8:
            InPlace();
            break;
        default:
            Misc();
            break;
        }
    }

    FuzzedDataProvider& m_in;
    CountedUnknown m_unknown;
    std::vector<std::unique_ptr<testing::TestBuffer>> m_buffers;
    // Declared after m_unknown and m_buffers, so it is destroyed before them and they outlive any
    // reference it holds.
    EffectObject m_effect;
    HeldModel m_held;
    int m_lockDepth = 0;
};

} // namespace
} // namespace lumisect::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Settings are not the subject here: a store that cannot be written keeps
    // every run on the defaults and off the disk.
    const std::string& dir = lumisect::testing::UseScratchSettings();
    // The last argument replaces a value already in the environment. This happens before the first
    // input, so it is in place when the first effect object loads its settings.
    setenv("LUMISECT_REGISTRY", (dir + "/missing/registry.reg").c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // Each input gets a new session, so neither effect state nor the model carries over. The
    // reference checks run in its destructor as this function returns.
    lumisect::fuzz::Session session(in);
    session.Run();
    return 0;
}

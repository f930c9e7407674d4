#include "effect/video_effect_base.h"

#include "cpu/mmx_seam.h"
#include "effect/geometry.h"
#include "effect/kernels.h"
#include "effect/line_plan.h"
#include "platform/com_ptr.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace lumisect {

VideoEffectBase::VideoEffectBase(DWORD paramCount, const char* moduleName) {
    m_heldBuffer = nullptr;
    m_paramCount = paramCount;
    // The destructor frees the table, but does not run for a constructor that
    // throws: an owner holds it until the settings step, the last that can.
    std::unique_ptr<MP_PARAMINFO[]> paramInfo(new (std::nothrow) MP_PARAMINFO[paramCount]());
    m_paramInfo = nullptr;
    m_merit = 0;
    m_keyPathSize = 0;
    m_keyPath = nullptr;
    std::optional<SettingsKey> settingsKey;
    PrepareSettings(moduleName, settingsKey);
    m_paramInfo = paramInfo.release();
    m_heldData = nullptr;
    m_heldLength = 0;
    m_hasTime = false;
    m_timestamp = 0;
    m_timeLength = 0;
    m_enabled = 1;
    std::memset(&m_inputType, 0, sizeof(m_inputType));
    std::memset(&m_outputType, 0, sizeof(m_outputType));
    m_bitCount = 0;
    m_processLength = 0;
    m_processStart = 0;
    m_scale = 0;
    for (int i = 0; i < 2; ++i)
        m_width[i] = m_height[i] = m_stride[i] = 0;
    m_hasMmx = ProbeMmx();
    if (m_hasMmx) {
        m_lineKernel = &VideoEffectBase::PosterizeLineMmx;
        m_spareKernel = &VideoEffectBase::SpareKernelMmx;
        m_spareKernel2 = &VideoEffectBase::SpareKernel2Mmx;
    } else {
        m_lineKernel = &VideoEffectBase::PosterizeLine;
        m_spareKernel = &VideoEffectBase::SpareKernelPlain;
        m_spareKernel2 = &VideoEffectBase::SpareKernel2Plain;
    }
    settingsKey.reset();
}

VideoEffectBase::~VideoEffectBase() {
    MoFreeMediaType(&m_inputType);
    MoFreeMediaType(&m_outputType);
    // The published layout keeps what the object owns in plain pointers:
    // owners take them back to let them go.
    const std::unique_ptr<MP_PARAMINFO[]> paramInfo(m_paramInfo);
    const std::unique_ptr<char[]> keyPath(m_keyPath);
    const ComPtr<IMediaBuffer> held(std::exchange(m_heldBuffer, nullptr));
}

void VideoEffectBase::SpareKernelMmx(BYTE*, BYTE*) {}
void VideoEffectBase::SpareKernelPlain(BYTE*, BYTE*) {}
void VideoEffectBase::SpareKernel2Mmx(BYTE*, BYTE*) {}
void VideoEffectBase::SpareKernel2Plain(BYTE*, BYTE*) {}

void VideoEffectBase::RecomputeGeometry() {
    const LineGeometry g = ComputeLineGeometry(m_scale, m_width[0], m_bitCount);
    m_processStart = g.start;
    m_processLength = g.length;
    const std::uint64_t frameBytes = std::uint64_t(m_height[1] < 0 ? 0 : m_height[1]) *
                                     std::uint64_t(m_stride[1] < 0 ? 0 : m_stride[1]);
    m_streamStores = m_vector && frameBytes >= StreamingThreshold();
}

HRESULT VideoEffectBase::ProcessBuffer(BYTE* dst, BYTE* src, const DWORD* length) {
    if (!length)
        return E_POINTER;
    DWORD written = 0;
    return ProcessLines(dst, *length, src, *length, &written);
}

namespace {

// Picture bytes a line of a wider output has beyond its input: black.
void FillBlack(BYTE* line, std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t k = from; k < to; ++k)
        line[k] = (k & 1) ? 0x80 : 0x10;
}

} // namespace

HRESULT VideoEffectBase::ProcessLines(BYTE* dst, DWORD dstCapacity, BYTE* src, DWORD srcLength,
                                      DWORD* written) {
    *written = 0;
    if (m_enabled == 0)
        return CopyBypassed(dst, dstCapacity, src, srcLength, written);
    if (!dst || !src)
        return E_POINTER;
    const LONG srcStride = m_stride[0];
    const LONG dstStride = m_stride[1];
    if (srcStride == dstStride || srcStride <= 0 || dstStride <= 0)
        ProcessSameLayout(dst, src, std::min(srcLength, dstCapacity), written);
    else
        ProcessOtherLayout(dst, dstCapacity, src, srcLength, written);
    FinishRuns();
    return S_OK;
}

HRESULT VideoEffectBase::CopyBypassed(BYTE* dst, DWORD dstCapacity, const BYTE* src,
                                      DWORD srcLength, DWORD* written) {
    // The bytes pass as they are, whatever the strides.
    const DWORD len = std::min(srcLength, dstCapacity);
    if (len == 0)
        return S_OK;
    if (!dst || !src)
        return E_POINTER;
    if (dst != src)
        std::memmove(dst, src, len);
    *written = len;
    return S_OK;
}

LineRuns VideoEffectBase::PlanRuns(BYTE* dst, const BYTE* src) const {
    // Start and length are read once, so that a Scale written by another
    // thread meanwhile can never pair an old start with a new length.
    LineRuns runs{};
    runs.src = src;
    runs.dst = dst;
    runs.start = m_processStart;
    runs.stretch = m_processLength;
    return runs;
}

namespace {

// `lines` lines at the given strides, which are above 0 when lines is.
void SetLines(LineRuns& runs, DWORD lines, LONG srcStride, LONG dstStride) {
    runs.lines = lines;
    runs.srcStride = lines ? static_cast<DWORD>(srcStride) : 0u;
    runs.dstStride = lines ? static_cast<DWORD>(dstStride) : 0u;
}

} // namespace

void VideoEffectBase::Run(const LineRuns& runs) const {
    const bool lift = m_lineKernel == &VideoEffectBase::PosterizeLineMmx;
    // In place the lines were just read into the caches: streaming stores
    // would only push them out to memory.
    const bool stream = m_streamStores && runs.src != runs.dst;
    const RunsFn fn = lift ? (stream ? m_vector->liftRunsStream : m_vector->liftRuns)
                           : (stream ? m_vector->maskRunsStream : m_vector->maskRuns);
    fn(runs, m_linePattern);
}

void VideoEffectBase::FinishRuns() const {
    if (m_streamStores)
        StreamingStoresDone();
    if (m_hasMmx)
        ReleaseMmxState();
}

void VideoEffectBase::ProcessSameLayout(BYTE* dst, BYTE* src, DWORD len, DWORD* written) {
    // Every byte of the length that is not a stretch (the left parts, the
    // padding of a wide stride, the tail after the last whole line) takes
    // the source byte at the same offset, so no stale byte is handed on.
    const LONG stride = m_stride[0] == m_stride[1] ? m_stride[0] : 0;
    LineRuns runs = PlanRuns(dst, src);
    SetLines(runs, CountWholeLines(len, m_stride[0], m_stride[1], runs.start + runs.stretch),
             stride, stride);
    runs.through = len;
    Run(runs);
    *written = len;
}

void VideoEffectBase::ProcessOtherLayout(BYTE* dst, DWORD dstCapacity, BYTE* src, DWORD srcLength,
                                         DWORD* written) {
    // The output holds whole lines; each line's bytes past the picture take
    // the input line's own padding as far as it goes, and black beyond it (a
    // wider output picture).
    const LONG srcStride = m_stride[0];
    const LONG dstStride = m_stride[1];
    LineRuns runs = PlanRuns(dst, src);
    const std::uint64_t lineBytes = std::uint64_t{runs.start} + runs.stretch;
    const DWORD lines = std::min(CountWholeLines(srcLength, srcStride, srcStride, lineBytes),
                                 CountWholeLines(dstCapacity, dstStride, dstStride, lineBytes));
    SetLines(runs, lines, srcStride, dstStride);
    Run(runs);
    const std::uint64_t out =
        std::min<std::uint64_t>(std::uint64_t{lines} * static_cast<DWORD>(dstStride), dstCapacity);
    for (DWORD i = 0; i < lines; ++i) {
        BYTE* s = src + std::size_t{i} * static_cast<DWORD>(srcStride);
        BYTE* d = dst + std::size_t{i} * static_cast<DWORD>(dstStride);
        const std::uint64_t lineEnd = std::min<std::uint64_t>(
            static_cast<DWORD>(dstStride), out - std::uint64_t{i} * static_cast<DWORD>(dstStride));
        const std::uint64_t padEnd =
            std::min<std::uint64_t>(lineEnd, static_cast<DWORD>(srcStride));
        if (lineBytes < padEnd)
            std::memcpy(d + lineBytes, s + lineBytes, padEnd - lineBytes);
        FillBlack(d, std::max(lineBytes, padEnd), lineEnd);
    }
    *written = static_cast<DWORD>(out);
}

HRESULT STDMETHODCALLTYPE VideoEffectBase::Process(ULONG ulSize, BYTE* pData, REFERENCE_TIME,
                                                   DWORD) {
    if (m_enabled == 0)
        return S_OK;
    if (!pData)
        return E_POINTER;
    if (!HasOutputType())
        return DMO_E_TYPE_NOT_SET;
    const LONG stride = m_stride[0];
    LineRuns runs = PlanRuns(pData, pData);
    SetLines(runs, CountWholeLines(ulSize, stride, stride, runs.start + runs.stretch), stride,
             stride);
    Run(runs);
    FinishRuns();
    return S_OK;
}

} // namespace lumisect

// The general video-effect layer: stream types and geometry, the held input,
// the enable switch, the parameter table's storage, the Scale split of each
// line, the settings key path and merit, and the line kernel dispatch.
#pragma once

#include "effect/kernels.h"
#include "params/plugin_interfaces.h"
#include "platform/dmo.h"
#include "settings/settings_key.h"

#include <optional>

namespace lumisect {

class VideoEffectBase : public IMediaObject,
                        public IMediaObjectInPlace,
                        public IEffectEnable,
                        public IMediaParamInfo,
                        public IMediaParams,
                        public IEffectChallenge,
                        public IEffectMerit,
                        public ISpecifyPropertyPages {
public:
    using LineKernel = void (VideoEffectBase::*)(BYTE* src, BYTE* dst);

    VideoEffectBase(DWORD paramCount, const char* moduleName);

    // The class's own operations, in table order after IMediaObject.
    virtual ~VideoEffectBase();
    virtual HRESULT STDMETHODCALLTYPE get_scale(LONG* pVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_scale(LONG newVal) = 0;
    virtual HRESULT ProcessBuffer(BYTE* dst, BYTE* src, const DWORD* length);
    virtual HRESULT CheckTypePair(const DMO_MEDIA_TYPE* proposed, const DMO_MEDIA_TYPE* other);
    virtual void PosterizeLineMmx(BYTE* src, BYTE* dst) = 0;
    virtual void PosterizeLine(BYTE* src, BYTE* dst) = 0;
    // Empty and never called, but part of the class's published slot order:
    // removing them would move every later slot.
    virtual void SpareKernelMmx(BYTE* src, BYTE* dst);
    virtual void SpareKernelPlain(BYTE* src, BYTE* dst);
    virtual void SpareKernel2Mmx(BYTE* src, BYTE* dst);
    virtual void SpareKernel2Plain(BYTE* src, BYTE* dst);

    // The line loops of ProcessBuffer over a source of `srcLength` bytes into a
    // destination of `dstCapacity` bytes; `written` receives how many bytes of
    // the destination now hold picture (the source length when both streams
    // have the same line layout, whole output lines otherwise).
    HRESULT ProcessLines(BYTE* dst, DWORD dstCapacity, BYTE* src, DWORD srcLength, DWORD* written);
    // Its three modes: the effect switched off; both streams with the same
    // line layout; different layouts.
    static HRESULT CopyBypassed(BYTE* dst, DWORD dstCapacity, const BYTE* src, DWORD srcLength,
                                DWORD* written);
    void ProcessSameLayout(BYTE* dst, BYTE* src, DWORD len, DWORD* written);
    void ProcessOtherLayout(BYTE* dst, DWORD dstCapacity, BYTE* src, DWORD srcLength,
                            DWORD* written);
    // The runs of a buffer with this buffer's start and stretch, no lines yet;
    // Run hands them to the chosen kernels; FinishRuns ends a buffer's work.
    LineRuns PlanRuns(BYTE* dst, const BYTE* src) const;
    void Run(const LineRuns& runs) const;
    void FinishRuns() const;

    // Recomputes m_processStart and m_processLength from Scale, the input
    // width and the bit count.
    void RecomputeGeometry();

    // False when an allocation of the constructor failed; creation then
    // reports E_OUTOFMEMORY.
    bool IsComplete() const { return m_paramInfo != nullptr && m_keyPath != nullptr; }

    bool HasInputType() const { return !IsNullGuid(m_inputType.majortype); }
    bool HasOutputType() const { return !IsNullGuid(m_outputType.majortype); }

    // IMediaObject (type negotiation).
    HRESULT STDMETHODCALLTYPE GetStreamCount(DWORD* pcInputStreams,
                                             DWORD* pcOutputStreams) override;
    HRESULT STDMETHODCALLTYPE GetInputStreamInfo(DWORD dwInputStreamIndex,
                                                 DWORD* pdwFlags) override;
    HRESULT STDMETHODCALLTYPE GetOutputStreamInfo(DWORD dwOutputStreamIndex,
                                                  DWORD* pdwFlags) override;
    HRESULT STDMETHODCALLTYPE GetInputType(DWORD dwInputStreamIndex, DWORD dwTypeIndex,
                                           DMO_MEDIA_TYPE* pmt) override;
    HRESULT STDMETHODCALLTYPE GetOutputType(DWORD dwOutputStreamIndex, DWORD dwTypeIndex,
                                            DMO_MEDIA_TYPE* pmt) override;
    HRESULT STDMETHODCALLTYPE SetInputType(DWORD dwInputStreamIndex, const DMO_MEDIA_TYPE* pmt,
                                           DWORD dwFlags) override;
    HRESULT STDMETHODCALLTYPE SetOutputType(DWORD dwOutputStreamIndex, const DMO_MEDIA_TYPE* pmt,
                                            DWORD dwFlags) override;
    HRESULT STDMETHODCALLTYPE GetInputCurrentType(DWORD dwInputStreamIndex,
                                                  DMO_MEDIA_TYPE* pmt) override;
    HRESULT STDMETHODCALLTYPE GetOutputCurrentType(DWORD dwOutputStreamIndex,
                                                   DMO_MEDIA_TYPE* pmt) override;
    HRESULT STDMETHODCALLTYPE GetInputSizeInfo(DWORD dwInputStreamIndex, DWORD* pcbSize,
                                               DWORD* pcbMaxLookahead,
                                               DWORD* pcbAlignment) override;
    HRESULT STDMETHODCALLTYPE GetOutputSizeInfo(DWORD dwOutputStreamIndex, DWORD* pcbSize,
                                                DWORD* pcbAlignment) override;

    // IMediaObject (streaming).
    HRESULT STDMETHODCALLTYPE GetInputMaxLatency(DWORD dwInputStreamIndex,
                                                 REFERENCE_TIME* prtMaxLatency) override;
    HRESULT STDMETHODCALLTYPE SetInputMaxLatency(DWORD dwInputStreamIndex,
                                                 REFERENCE_TIME rtMaxLatency) override;
    HRESULT STDMETHODCALLTYPE Flush() override;
    HRESULT STDMETHODCALLTYPE Discontinuity(DWORD dwInputStreamIndex) override;
    HRESULT STDMETHODCALLTYPE AllocateStreamingResources() override;
    HRESULT STDMETHODCALLTYPE FreeStreamingResources() override;
    HRESULT STDMETHODCALLTYPE GetInputStatus(DWORD dwInputStreamIndex, DWORD* dwFlags) override;
    HRESULT STDMETHODCALLTYPE ProcessInput(DWORD dwInputStreamIndex, IMediaBuffer* pBuffer,
                                           DWORD dwFlags, REFERENCE_TIME rtTimestamp,
                                           REFERENCE_TIME rtTimelength) override;
    HRESULT STDMETHODCALLTYPE ProcessOutput(DWORD dwFlags, DWORD cOutputBufferCount,
                                            DMO_OUTPUT_DATA_BUFFER* pOutputBuffers,
                                            DWORD* pdwStatus) override;
    // Lock needs the object's lock, which ObjectRoot holds: see Lumisect.

    // IMediaObjectInPlace.
    HRESULT STDMETHODCALLTYPE Process(ULONG ulSize, BYTE* pData, REFERENCE_TIME refTimeStart,
                                      DWORD dwFlags) override;
    HRESULT STDMETHODCALLTYPE Clone(IMediaObjectInPlace** ppMediaObject) override;
    HRESULT STDMETHODCALLTYPE GetLatency(REFERENCE_TIME* pLatencyTime) override;

    // IEffectEnable, IEffectMerit, IEffectChallenge, ISpecifyPropertyPages.
    HRESULT STDMETHODCALLTYPE SetEnable(DWORD enable) override;
    HRESULT STDMETHODCALLTYPE GetEnable(DWORD* enable) override;
    HRESULT STDMETHODCALLTYPE GetMerit(DWORD* merit) override;
    HRESULT STDMETHODCALLTYPE Respond(DWORD challenge1, DWORD* answer1, DWORD challenge2,
                                      DWORD* answer2) override;
    HRESULT STDMETHODCALLTYPE GetPages(CAUUID* pPages) override;

    // IMediaParamInfo and IMediaParams are answered by the effect, which owns
    // the parameter values.

    // The constructor's settings step: builds m_keyPath, opens the settings
    // key into `key` and reads the merit. The constructor keeps the key open
    // until the processor probe is done.
    void PrepareSettings(const char* moduleName, std::optional<SettingsKey>& key);

    // Type negotiation helpers.
    struct VideoFormatView {
        const BYTE* bitmapHeader; // BITMAPINFOHEADER
        const BYTE* rcSource;     // RECT
        const BYTE* rcTarget;     // RECT
    };
    static HRESULT LocateVideoFormat(const DMO_MEDIA_TYPE* type, VideoFormatView* view);
    HRESULT DeriveStreamGeometry(int stream, const DMO_MEDIA_TYPE* type);

    // Fields, in declaration order.
    LineKernel m_lineKernel = nullptr;
    LineKernel m_spareKernel = nullptr;
    LineKernel m_spareKernel2 = nullptr;
    DMO_MEDIA_TYPE m_inputType;
    DMO_MEDIA_TYPE m_outputType;
    LONG m_width[2];
    LONG m_height[2];
    LONG m_stride[2];
    WORD m_bitCount;
    IMediaBuffer* m_heldBuffer;
    BYTE* m_heldData;
    DWORD m_heldLength;
    bool m_hasTime;
    REFERENCE_TIME m_timestamp;
    REFERENCE_TIME m_timeLength;
    DWORD m_enabled;
    DWORD m_paramCount;
    MP_PARAMINFO* m_paramInfo;
    LONG m_scale;
    DWORD m_processStart;
    DWORD m_processLength;
    bool m_hasMmx;
    DWORD m_merit;
    DWORD m_keyPathSize;
    char* m_keyPath;

    // The vector versions of the kernels, chosen once by the effect, the
    // pattern they apply (the effect's luma mask), and whether frames of the
    // current size are written to another buffer with streaming stores
    // (frames far beyond the caches); follows the geometry. The buffer loops run the arithmetic of
    // the kernel that m_lineKernel names, a buffer at a time.
    const LineKernels* m_vector = nullptr;
    const BYTE* m_linePattern = nullptr;
    bool m_streamStores = false;
};

} // namespace lumisect

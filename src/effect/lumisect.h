// The posterize effect: Intensity and its luma mask, the parameter table, the
// line kernels. COM identity (IUnknown) is supplied by the object forms of the
// server; this class stays abstract in its three IUnknown methods.
#pragma once

#include "effect/kernels.h"
#include "effect/video_effect_base.h"
#include "server/object_root.h"

namespace lumisect {

class Lumisect : public ObjectRoot, public VideoEffectBase, public ILumisect {
public:
    Lumisect();
    ~Lumisect() override;

    // Recomputes m_lumaMask from m_intensity.
    void RecomputeLumaMask();

    // Settings, run by object creation right after construction and as the
    // first step of destruction.
    HRESULT LoadSettings();
    void SaveSettings();

    // The class's own kernels. Final, because the buffer loops run their
    // arithmetic a buffer at a time rather than calling them per line: no
    // other override could ever be reached.
    void PosterizeLineMmx(BYTE* src, BYTE* dst) final;
    void PosterizeLine(BYTE* src, BYTE* dst) final;

    // IMediaObject::Lock: the object's lock, recursive; a leave by a thread
    // that does not hold it is refused and still answered S_OK.
    HRESULT STDMETHODCALLTYPE Lock(LONG bLock) override;

    // ILumisect (the scale accessors are also the class's own slots).
    HRESULT STDMETHODCALLTYPE get_scale(LONG* pVal) override;
    HRESULT STDMETHODCALLTYPE put_scale(LONG newVal) override;
    HRESULT STDMETHODCALLTYPE get_Intensity(LONG* pVal) override;
    HRESULT STDMETHODCALLTYPE put_Intensity(LONG newVal) override;

    // IMediaParamInfo.
    HRESULT STDMETHODCALLTYPE GetParamCount(DWORD* pdwParams) override;
    HRESULT STDMETHODCALLTYPE GetParamInfo(DWORD dwParamIndex, MP_PARAMINFO* pInfo) override;
    HRESULT STDMETHODCALLTYPE GetParamText(DWORD dwParamIndex, WCHAR** ppwchText) override;
    HRESULT STDMETHODCALLTYPE GetNumTimeFormats(DWORD* pdwNumTimeFormats) override;
    HRESULT STDMETHODCALLTYPE GetSupportedTimeFormat(DWORD dwFormatIndex,
                                                     GUID* pguidTimeFormat) override;
    HRESULT STDMETHODCALLTYPE GetCurrentTimeFormat(GUID* pguidTimeFormat,
                                                   MP_TIMEDATA* pTimeData) override;

    // IMediaParams.
    HRESULT STDMETHODCALLTYPE GetParam(DWORD dwParamIndex, MP_DATA* pValue) override;
    HRESULT STDMETHODCALLTYPE SetParam(DWORD dwParamIndex, MP_DATA value) override;
    HRESULT STDMETHODCALLTYPE AddEnvelope(DWORD dwParamIndex, DWORD cSegments,
                                          MP_ENVELOPE_SEGMENT* pEnvelopeSegments) override;
    HRESULT STDMETHODCALLTYPE FlushEnvelope(DWORD dwParamIndex, REFERENCE_TIME refTimeStart,
                                            REFERENCE_TIME refTimeEnd) override;
    HRESULT STDMETHODCALLTYPE SetTimeFormat(GUID guidTimeFormat, MP_TIMEDATA mpTimeData) override;

    // Fills the two parameter records.
    void FillParamTable();

    // Which vector versions the kernels run; chosen once, in the constructor.
    const LineKernels& VectorKernels() const { return *m_vector; }

    LONG m_intensity;
    alignas(8) BYTE m_lumaMask[8];
};

// Seam for the widest vector level the kernels of new objects may use; tests
// lower it. nullptr restores detection.
using VectorLevelFn = VectorLevel (*)();
VectorLevelFn SetVectorLevelProbe(VectorLevelFn probe);

} // namespace lumisect

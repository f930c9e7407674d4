/*
 * Gives hosts two routes to the same two stored integers: typed properties and indexed float
 * parameters. SetParam converts its float and passes it to the property setters, so both routes
 * share one set of checks and both refresh the data derived from the value. Envelopes and time
 * formats are turned down with E_NOTIMPL.
 */
#include "effect/lumisect.h"
#include "params/param_table.h"

namespace lumisect {

void Lumisect::FillParamTable() {
    // FillParamRecords writes kParamCount records without knowing the array's size, so the table
    // must exist and have exactly that many entries.
    if (m_paramInfo && m_paramCount == kParamCount)
        FillParamRecords(m_paramInfo);
}

HRESULT STDMETHODCALLTYPE Lumisect::get_scale(LONG* pVal) {
    if (!pVal)
        return E_POINTER;
    *pVal = m_scale;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE Lumisect::put_scale(LONG newVal) {
    // Checked before the store, so a refused Scale leaves both the old value and its geometry in
    // force.
    if (!IsValidScale(newVal))
        return E_INVALIDARG;
    m_scale = newVal;
    // Takes no argument, so the new value has to be in m_scale before this call; without it the
    // geometry would still belong to the old Scale.
    RecomputeGeometry();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE Lumisect::get_Intensity(LONG* pVal) {
    if (!pVal)
        return E_POINTER;
    *pVal = m_intensity;
    return S_OK;
}

// Every Intensity gives a defined mask, so none is refused.
HRESULT STDMETHODCALLTYPE Lumisect::put_Intensity(LONG newVal) {
    // Stored first for the same reason as in put_scale: the mask is rebuilt from the object's own
    // state.
    m_intensity = newVal;
    RecomputeLumaMask();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE Lumisect::GetParamCount(DWORD* pdwParams) {
    if (!pdwParams)
        return E_POINTER;
    *pdwParams = kParamCount;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE Lumisect::GetParamInfo(DWORD dwParamIndex, MP_PARAMINFO* pInfo) {
    // The index is tested before the pointer, so a bad index with a null pointer reports
    // E_INVALIDARG.
    if (dwParamIndex >= kParamCount)
        return E_INVALIDARG;
    if (!pInfo)
        return E_POINTER;
    *pInfo = m_paramInfo[dwParamIndex];
    return S_OK;
}

HRESULT STDMETHODCALLTYPE Lumisect::GetParamText(DWORD, WCHAR**) {
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE Lumisect::GetNumTimeFormats(DWORD* pdwNumTimeFormats) {
    if (!pdwNumTimeFormats)
        return E_POINTER;
    *pdwNumTimeFormats = 0;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE Lumisect::GetSupportedTimeFormat(DWORD, GUID*) {
    return E_NOTIMPL;
}
HRESULT STDMETHODCALLTYPE Lumisect::GetCurrentTimeFormat(GUID*, MP_TIMEDATA*) {
    return E_NOTIMPL;
}

// A float holds integers exactly only up to 2^24, so a larger Intensity may read back rounded:
// 16777217 comes back as 16777216.
HRESULT STDMETHODCALLTYPE Lumisect::GetParam(DWORD dwParamIndex, MP_DATA* pValue) {
    if (dwParamIndex >= kParamCount)
        return E_INVALIDARG;
    if (!pValue)
        return E_POINTER;
    *pValue = ParamValueToFloat(dwParamIndex == kParamScale ? m_scale : m_intensity);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE Lumisect::SetParam(DWORD dwParamIndex, MP_DATA value) {
    if (dwParamIndex >= kParamCount)
        return E_INVALIDARG;
    const std::optional<LONG> v = ParamValueFromFloat(value);
    if (!v)
        return E_INVALIDARG;
    // The index is already known to be in range, so anything but Scale is Intensity. A Scale of
    // 75.9 reaches put_scale as 75, and that setter's own refusal is returned unchanged.
    return dwParamIndex == kParamScale ? put_scale(*v) : put_Intensity(*v);
}

HRESULT STDMETHODCALLTYPE Lumisect::AddEnvelope(DWORD, DWORD, MP_ENVELOPE_SEGMENT*) {
    return E_NOTIMPL;
}
HRESULT STDMETHODCALLTYPE Lumisect::FlushEnvelope(DWORD, REFERENCE_TIME, REFERENCE_TIME) {
    return E_NOTIMPL;
}
HRESULT STDMETHODCALLTYPE Lumisect::SetTimeFormat(GUID, MP_TIMEDATA) {
    return E_NOTIMPL;
}

// The in-place interface's two methods beside Process, not offered either.
HRESULT STDMETHODCALLTYPE VideoEffectBase::Clone(IMediaObjectInPlace**) {
    return E_NOTIMPL;
}
HRESULT STDMETHODCALLTYPE VideoEffectBase::GetLatency(REFERENCE_TIME*) {
    return E_NOTIMPL;
}

} // namespace lumisect

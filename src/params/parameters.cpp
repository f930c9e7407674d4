#include "effect/lumisect.h"

namespace lumisect {

void Lumisect::FillParamTable() {}

HRESULT STDMETHODCALLTYPE Lumisect::get_scale(LONG*) { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE Lumisect::put_scale(LONG) { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE Lumisect::get_Intensity(LONG*) { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE Lumisect::put_Intensity(LONG) { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE Lumisect::GetParamCount(DWORD*) { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE Lumisect::GetParamInfo(DWORD, MP_PARAMINFO*) { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE Lumisect::GetParamText(DWORD, WCHAR**) { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE Lumisect::GetNumTimeFormats(DWORD*) { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE Lumisect::GetSupportedTimeFormat(DWORD, GUID*) { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE Lumisect::GetCurrentTimeFormat(GUID*, MP_TIMEDATA*) { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE Lumisect::GetParam(DWORD, MP_DATA*) { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE Lumisect::SetParam(DWORD, MP_DATA) { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE Lumisect::AddEnvelope(DWORD, DWORD, MP_ENVELOPE_SEGMENT*) {
    return E_NOTIMPL;
}
HRESULT STDMETHODCALLTYPE Lumisect::FlushEnvelope(DWORD, REFERENCE_TIME, REFERENCE_TIME) {
    return E_NOTIMPL;
}
HRESULT STDMETHODCALLTYPE Lumisect::SetTimeFormat(GUID, MP_TIMEDATA) { return E_NOTIMPL; }

} // namespace lumisect

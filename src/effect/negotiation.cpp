#include "effect/video_effect_base.h"

namespace lumisect {

HRESULT STDMETHODCALLTYPE VideoEffectBase::GetStreamCount(DWORD*, DWORD*) {
    return E_NOTIMPL;
}
HRESULT STDMETHODCALLTYPE VideoEffectBase::GetInputStreamInfo(DWORD, DWORD*) {
    return E_NOTIMPL;
}
HRESULT STDMETHODCALLTYPE VideoEffectBase::GetOutputStreamInfo(DWORD, DWORD*) {
    return E_NOTIMPL;
}
HRESULT STDMETHODCALLTYPE VideoEffectBase::GetInputType(DWORD, DWORD, DMO_MEDIA_TYPE*) {
    return E_NOTIMPL;
}
HRESULT STDMETHODCALLTYPE VideoEffectBase::GetOutputType(DWORD, DWORD, DMO_MEDIA_TYPE*) {
    return E_NOTIMPL;
}
HRESULT STDMETHODCALLTYPE VideoEffectBase::SetInputType(DWORD, const DMO_MEDIA_TYPE*, DWORD) {
    return E_NOTIMPL;
}
HRESULT STDMETHODCALLTYPE VideoEffectBase::SetOutputType(DWORD, const DMO_MEDIA_TYPE*, DWORD) {
    return E_NOTIMPL;
}
HRESULT STDMETHODCALLTYPE VideoEffectBase::GetInputCurrentType(DWORD, DMO_MEDIA_TYPE*) {
    return E_NOTIMPL;
}
HRESULT STDMETHODCALLTYPE VideoEffectBase::GetOutputCurrentType(DWORD, DMO_MEDIA_TYPE*) {
    return E_NOTIMPL;
}
HRESULT STDMETHODCALLTYPE VideoEffectBase::GetInputSizeInfo(DWORD, DWORD*, DWORD*, DWORD*) {
    return E_NOTIMPL;
}
HRESULT STDMETHODCALLTYPE VideoEffectBase::GetOutputSizeInfo(DWORD, DWORD*, DWORD*) {
    return E_NOTIMPL;
}
HRESULT VideoEffectBase::CheckTypePair(const DMO_MEDIA_TYPE*, const DMO_MEDIA_TYPE*) {
    return E_NOTIMPL;
}
HRESULT VideoEffectBase::LocateVideoFormat(const DMO_MEDIA_TYPE*, VideoFormatView*) {
    return E_NOTIMPL;
}
HRESULT VideoEffectBase::DeriveStreamGeometry(int, const DMO_MEDIA_TYPE*) {
    return E_NOTIMPL;
}

} // namespace lumisect

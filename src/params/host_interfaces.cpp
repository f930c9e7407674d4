#include "effect/video_effect_base.h"

namespace lumisect {

HRESULT STDMETHODCALLTYPE VideoEffectBase::Clone(IMediaObjectInPlace**) { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE VideoEffectBase::GetLatency(REFERENCE_TIME*) { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE VideoEffectBase::SetEnable(DWORD enable) {
    m_enabled = enable;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE VideoEffectBase::GetEnable(DWORD*) { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE VideoEffectBase::GetMerit(DWORD*) { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE VideoEffectBase::Respond(DWORD, DWORD*, DWORD, DWORD*) {
    return E_NOTIMPL;
}
HRESULT STDMETHODCALLTYPE VideoEffectBase::GetPages(CAUUID*) { return E_NOTIMPL; }

} // namespace lumisect

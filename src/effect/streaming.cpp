#include "effect/video_effect_base.h"

namespace lumisect {

HRESULT STDMETHODCALLTYPE VideoEffectBase::GetInputMaxLatency(DWORD, REFERENCE_TIME*) {
    return E_NOTIMPL;
}
HRESULT STDMETHODCALLTYPE VideoEffectBase::SetInputMaxLatency(DWORD, REFERENCE_TIME) {
    return E_NOTIMPL;
}
HRESULT STDMETHODCALLTYPE VideoEffectBase::Flush() {
    return E_NOTIMPL;
}
HRESULT STDMETHODCALLTYPE VideoEffectBase::Discontinuity(DWORD) {
    return E_NOTIMPL;
}
HRESULT STDMETHODCALLTYPE VideoEffectBase::AllocateStreamingResources() {
    return E_NOTIMPL;
}
HRESULT STDMETHODCALLTYPE VideoEffectBase::FreeStreamingResources() {
    return E_NOTIMPL;
}
HRESULT STDMETHODCALLTYPE VideoEffectBase::GetInputStatus(DWORD, DWORD*) {
    return E_NOTIMPL;
}
HRESULT STDMETHODCALLTYPE VideoEffectBase::ProcessInput(DWORD, IMediaBuffer*, DWORD, REFERENCE_TIME,
                                                        REFERENCE_TIME) {
    return E_NOTIMPL;
}
HRESULT STDMETHODCALLTYPE VideoEffectBase::ProcessOutput(DWORD, DWORD, DMO_OUTPUT_DATA_BUFFER*,
                                                         DWORD*) {
    return E_NOTIMPL;
}
HRESULT STDMETHODCALLTYPE VideoEffectBase::Lock(LONG) {
    return E_NOTIMPL;
}

} // namespace lumisect

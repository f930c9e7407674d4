/*
 * Implements what VideoEffectBase answers to a host outside of processing: the enable switch, the
 * merit, the challenge reply and the list of property pages. Each getter checks its out-pointers
 * first and returns E_POINTER before writing anything.
 */
#include "effect/guids.h"
#include "effect/video_effect_base.h"
#include "params/challenge.h"

namespace lumisect {

// Any value is taken: only zero means bypass.
HRESULT STDMETHODCALLTYPE VideoEffectBase::SetEnable(DWORD enable) {
    m_enabled = enable;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE VideoEffectBase::GetEnable(DWORD* enable) {
    if (!enable)
        return E_POINTER;
    *enable = m_enabled;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE VideoEffectBase::GetMerit(DWORD* merit) {
    if (!merit)
        return E_POINTER;
    *merit = m_merit;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE VideoEffectBase::Respond(DWORD challenge1, DWORD* answer1,
                                                   DWORD challenge2, DWORD* answer2) {
    // Both pointers are checked before either is written, so a refused call never leaves half an
    // answer.
    if (!answer1 || !answer2)
        return E_POINTER;
    const ChallengeAnswer a = MixChallenge(BuiltChallengeConstants(), challenge1, challenge2);
    *answer1 = a.first;
    *answer2 = a.second;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE VideoEffectBase::GetPages(CAUUID* pPages) {
    if (!pPages)
        return E_POINTER;
    // The count stays zero until the array is filled, so a failed allocation leaves the caller a
    // consistent empty list.
    pPages->cElems = 0;
    // The caller frees this array with CoTaskMemFree, so it has to come from the task allocator.
    pPages->pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
    if (!pPages->pElems)
        return E_OUTOFMEMORY;
    pPages->pElems[0] = ids::CLSID_LumisectPropPage;
    pPages->cElems = 1;
    return S_OK;
}

} // namespace lumisect

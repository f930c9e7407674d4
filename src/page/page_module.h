// What the settings page module's parts share: its instance handle and the
// count of what keeps it loaded (live pages, held class objects, server locks).
#pragma once

#include "platform/published_ids.h"

namespace lumisect::page {

HINSTANCE Instance();
void LockModule();
void UnlockModule();

// QueryInterface for an object that answers IUnknown and `offered` (its
// interface I), nothing else.
template <typename I> HRESULT AnswerOnly(I* object, REFIID offered, REFIID asked, void** ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (!GuidEquals(asked, ids::IID_IUnknown) && !GuidEquals(asked, offered))
        return E_NOINTERFACE;
    *ppv = object;
    object->AddRef();
    return S_OK;
}

} // namespace lumisect::page

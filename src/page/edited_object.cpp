#include "page/edited_object.h"

#include "platform/published_ids.h"

namespace lumisect::page {
namespace {

constexpr DWORD kScaleIndex = 0;
constexpr DWORD kIntensityIndex = 1;

// The trackbars run from 0 to 100; a value outside (an Intensity the effect
// took as it came, or a foreign object's) shows at the nearer end.
LONG Shown(LONG value) {
    return value < 0 ? 0 : value > 100 ? 100 : value;
}

LONG Shown(MP_DATA value) {
    if (!(value >= 0.0f)) // also a value that is not a number
        return 0;
    return value >= 100.0f ? 100 : static_cast<LONG>(value);
}

} // namespace

HRESULT EditedObject::From(IUnknown* object, EditedObject* out) {
    EditedObject edited;
    if (!edited.m_lumisect.QueryFrom(object, ids::IID_ILumisect) &&
        !edited.m_params.QueryFrom(object, ids::IID_IMediaParams))
        return E_NOINTERFACE;
    PageValues values;
    if (FAILED(edited.Read(&values)))
        return E_NOINTERFACE; // parameters, but not the effect's two
    *out = std::move(edited);
    return S_OK;
}

HRESULT EditedObject::Read(PageValues* values) const {
    if (m_lumisect) {
        LONG scale = 0, intensity = 0;
        HRESULT hr = m_lumisect->get_scale(&scale);
        if (SUCCEEDED(hr))
            hr = m_lumisect->get_Intensity(&intensity);
        if (FAILED(hr))
            return hr;
        *values = {Shown(scale), Shown(intensity)};
        return S_OK;
    }
    MP_DATA scale = 0, intensity = 0;
    HRESULT hr = m_params->GetParam(kScaleIndex, &scale);
    if (SUCCEEDED(hr))
        hr = m_params->GetParam(kIntensityIndex, &intensity);
    if (FAILED(hr))
        return hr;
    *values = {Shown(scale), Shown(intensity)};
    return S_OK;
}

HRESULT EditedObject::Write(const PageValues& values) const {
    if (m_lumisect) {
        const HRESULT hr = m_lumisect->put_scale(values.scale);
        return FAILED(hr) ? hr : m_lumisect->put_Intensity(values.intensity);
    }
    const HRESULT hr = m_params->SetParam(kScaleIndex, static_cast<MP_DATA>(values.scale));
    return FAILED(hr) ? hr
                      : m_params->SetParam(kIntensityIndex, static_cast<MP_DATA>(values.intensity));
}

} // namespace lumisect::page

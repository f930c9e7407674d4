// One object the settings page edits: the effect through ILumisect where it
// answers it, else any object with the effect's two media parameters
// (Scale at index 0, Intensity at index 1) through IMediaParams. A DMO
// Wrapper Filter holding the effect answers both for it.
#pragma once

#include "platform/com_ptr.h"
#include "platform/dmo.h"

#include "lumisect/lumisect.hpp"

namespace lumisect::page {

struct PageValues {
    LONG scale = 0;
    LONG intensity = 0;
};

class EditedObject {
public:
    // E_NOINTERFACE when `object` answers neither interface, or its media
    // parameters cannot be read as the effect's.
    static HRESULT From(IUnknown* object, EditedObject* out);

    // The values as the page shows them, each brought into 0 to 100.
    HRESULT Read(PageValues* values) const;
    HRESULT Write(const PageValues& values) const;

private:
    ComPtr<ILumisect> m_lumisect;
    ComPtr<IMediaParams> m_params;
};

} // namespace lumisect::page

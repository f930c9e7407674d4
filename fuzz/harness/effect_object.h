// One effect object for a fuzz run, made with a chosen kernel set, its
// settings loaded at creation and stored at destruction as the server does.
#pragma once

#include "support/scratch_settings.h"
#include "support/test_effect.h"

namespace lumisect::fuzz {

class EffectObject {
public:
    // vectorLevel: 0 scalar, 1 SSE2, 2 AVX2, 3 AVX-512 (as far as the machine has them).
    EffectObject(bool mmx, int vectorLevel) {
        testing::ScopedVectorLevel level(static_cast<VectorLevel>(vectorLevel));
        m_effect = testing::MakeEffect(mmx).release();
    }
    ~EffectObject() { Destroy(); }
    EffectObject(const EffectObject&) = delete;
    EffectObject& operator=(const EffectObject&) = delete;

    void Destroy() {
        if (!m_effect)
            return;
        m_effect->SaveSettings();
        delete m_effect;
        m_effect = nullptr;
    }

    lumisect::Lumisect& Object() { return *m_effect; }
    IMediaObject* MediaObject() { return m_effect; }
    IMediaObjectInPlace* InPlace() { return m_effect; }
    IMediaParams* Params() { return m_effect; }
    ILumisect* Lumisect() { return m_effect; }
    IEffectEnable* Enable() { return m_effect; }
    IEffectChallenge* Challenge() { return m_effect; }
    IEffectMerit* Merit() { return m_effect; }

private:
    testing::TestEffect* m_effect = nullptr;
};

} // namespace lumisect::fuzz

// A concrete effect object for tests that exercise the effect without the
// server's object forms, and helpers to give it a picture geometry.
#pragma once

#include "cpu/mmx_seam.h"
#include "effect/guids.h"
#include "effect/lumisect.h"

#include <memory>

namespace lumisect::testing {

class TestEffect final : public Lumisect {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
        if (ppv)
            *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
};

// Installs an MMX probe answer for the life of the scope.
class ScopedMmx {
public:
    explicit ScopedMmx(bool hasMmx)
        : m_previous(SetMmxProbe(hasMmx ? +[] { return true; } : +[] { return false; })) {}
    ~ScopedMmx() { SetMmxProbe(m_previous); }

private:
    MmxProbeFn m_previous;
};

// Lowers the vector level of objects made in the scope.
class ScopedVectorLevel {
public:
    explicit ScopedVectorLevel(VectorLevel level) {
        s_level = level;
        m_previous = SetVectorLevelProbe(+[] { return s_level; });
    }
    ~ScopedVectorLevel() { SetVectorLevelProbe(m_previous); }

private:
    static inline VectorLevel s_level = VectorLevel::Scalar;
    VectorLevelFn m_previous;
};

inline std::unique_ptr<TestEffect> MakeEffect(bool hasMmx) {
    ScopedMmx mmx(hasMmx);
    auto effect = std::make_unique<TestEffect>();
    effect->LoadSettings();
    return effect;
}

// Records a YUY2 geometry on both streams as an accepted type would, and
// marks both types as set.
inline void GiveYuy2Geometry(Lumisect& effect, LONG width, LONG height, LONG stride = 0) {
    effect.m_bitCount = 16;
    for (int s = 0; s < 2; ++s) {
        effect.m_width[s] = width;
        effect.m_height[s] = height;
        effect.m_stride[s] = stride ? stride : 2 * width;
    }
    effect.m_inputType.majortype = ids::MEDIATYPE_Video;
    effect.m_outputType.majortype = ids::MEDIATYPE_Video;
    effect.RecomputeGeometry();
}

inline void SetScale(Lumisect& effect, LONG scale) {
    effect.m_scale = scale;
    effect.RecomputeGeometry();
}

inline void SetIntensity(Lumisect& effect, LONG intensity) {
    effect.m_intensity = intensity;
    effect.RecomputeLumaMask();
}

} // namespace lumisect::testing

#include "effect/lumisect.h"

#include "effect/geometry.h"

#include <atomic>
#include <cstring>

namespace lumisect {
namespace {

std::atomic<VectorLevelFn> g_vectorLevel{nullptr};

VectorLevel AllowedVectorLevel() {
    const VectorLevel detected = DetectedVectorLevel();
    const VectorLevelFn probe = g_vectorLevel.load();
    const VectorLevel wanted = probe ? probe() : detected;
    return wanted < detected ? wanted : detected;
}

} // namespace

VectorLevelFn SetVectorLevelProbe(VectorLevelFn probe) {
    return g_vectorLevel.exchange(probe);
}

Lumisect::Lumisect() : VideoEffectBase(2, "Lumisect") {
    FillParamTable();
    m_scale = 100;
    m_intensity = 100;
    // Computed for real by LoadSettings; until then the mask changes nothing.
    std::memset(m_lumaMask, 0xFF, sizeof(m_lumaMask));
    m_vector = &KernelsForLevel(AllowedVectorLevel());
    m_linePattern = m_lumaMask;
}

Lumisect::~Lumisect() = default;

void Lumisect::RecomputeLumaMask() {
    FillLumaMask(m_lumaMask, m_intensity);
}

// The lift arithmetic at whatever vector level the kernels were given, not
// with MMX only: "Mmx" names the slot, not the instructions.
void Lumisect::PosterizeLineMmx(BYTE* src, BYTE* dst) {
    m_vector->lift(src, dst ? dst : src, m_processLength, m_lumaMask);
}

void Lumisect::PosterizeLine(BYTE* src, BYTE* dst) {
    m_vector->mask(src, dst ? dst : src, m_processLength, m_lumaMask);
}

} // namespace lumisect

// The host product's plug-in interfaces: enable switch, merit, challenge
// exchange and property pages.
#include "params/challenge.h"
#include "support/registry_helpers.h"
#include "support/test_effect.h"

#include <gtest/gtest.h>

#include <vector>

namespace lumisect {
namespace {

using testing::GiveYuy2Geometry;
using testing::MakeEffect;

// Builds effects with and without MMX and calls them through the small interfaces a host uses,
// checking the result code and what was written to the caller's variables. Output variables start
// with odd values, so a call that returns S_OK without writing is noticed. The enable test also
// runs frames through both processing paths, because the switch has to change the bytes and not
// just the number read back. The merit test sets up the registry before it creates an object,
// since the value is read at construction.
TEST(EffectEnable, SwitchBypassesAndRestoresTheEffect) {
    for (bool mmx : {false, true}) {
        SCOPED_TRACE(mmx ? "mmx" : "plain");
        auto e = MakeEffect(mmx);
        IEffectEnable& enable = *e;
        DWORD state = 0xDEAD;
        ASSERT_EQ(enable.GetEnable(&state), S_OK);
        EXPECT_EQ(state, 1u);

        // Every luma byte of a frame of 0x55 changes under Intensity 100.
        GiveYuy2Geometry(*e, 16, 2);
        ASSERT_EQ(e->put_scale(100), S_OK);
        ASSERT_EQ(e->put_Intensity(100), S_OK);
        const std::vector<BYTE> src(64, 0x55);
        const DWORD length = 64;

        // While disabled, both paths still return S_OK: ProcessBuffer copies the input to the
        // output and Process leaves its buffer as it was. The input therefore still holds 0x55 for
        // the enabled run below.
        ASSERT_EQ(enable.SetEnable(0), S_OK);
        std::vector<BYTE> in(src), out(64, 0);
        ASSERT_EQ(e->ProcessBuffer(out.data(), in.data(), &length), S_OK);
        EXPECT_EQ(out, src);
        ASSERT_EQ(e->Process(64, in.data(), 0, 0), S_OK);
        EXPECT_EQ(in, src);

        // A non-zero value other than 1 also enables the effect, and it is read back as written,
        // not reduced to 1.
        ASSERT_EQ(enable.SetEnable(5), S_OK);
        ASSERT_EQ(enable.GetEnable(&state), S_OK);
        EXPECT_EQ(state, 5u);
        ASSERT_EQ(e->ProcessBuffer(out.data(), in.data(), &length), S_OK);
        // Intensity 100 keeps just the top luma bit, so 0x55 becomes 0x00, or 0x3F with MMX, which
        // adds half a step. Byte 1 is chroma and stays 0x55.
        EXPECT_NE(out[0], 0x55);
        EXPECT_EQ(out[1], 0x55);
        ASSERT_EQ(e->Process(64, in.data(), 0, 0), S_OK);
        EXPECT_EQ(in, out);
    }
}

TEST(EffectMerit, ReportsTheStoredMerit) {
    // The merit comes from the settings key at construction: 0 when none is
    // stored.
    const std::string key = testing::EffectKeyPath();
    // Starts from an empty key, because a failed ASSERT in an earlier run would have skipped the
    // delete further down.
    testing::DeleteKeyTree(HKEY_CURRENT_USER, key);
    for (DWORD stored : {7u, 0xFFFFFFFFu}) {
        // The value must be stored before MakeEffect, or the new object would not see it.
        // 0xFFFFFFFF shows that all 32 bits come through.
        testing::PutDword(HKEY_CURRENT_USER, key, "Merit", stored);
        auto e = MakeEffect(false);
        DWORD m = 0x1234;
        ASSERT_EQ(static_cast<IEffectMerit&>(*e).GetMerit(&m), S_OK);
        EXPECT_EQ(m, stored);
    }
    testing::DeleteKeyTree(HKEY_CURRENT_USER, key);
    auto e = MakeEffect(false);
    DWORD m = 0x1234;
    ASSERT_EQ(static_cast<IEffectMerit&>(*e).GetMerit(&m), S_OK);
    EXPECT_EQ(m, 0u);
}

TEST(HostInterfaces, NullOutputPointers) {
    auto e = MakeEffect(false);
    EXPECT_EQ(static_cast<IEffectEnable&>(*e).GetEnable(nullptr), E_POINTER);
    EXPECT_EQ(static_cast<IEffectMerit&>(*e).GetMerit(nullptr), E_POINTER);
    EXPECT_EQ(static_cast<ISpecifyPropertyPages&>(*e).GetPages(nullptr), E_POINTER);
}

TEST(EffectChallenge, NullAnswerPointerWritesNeither) {
    auto e = MakeEffect(false);
    IEffectChallenge& challenge = *e;
    DWORD answer = 0xA5A5A5A5u;
    // Both pointers have to be checked before either answer is stored; otherwise the valid one
    // would no longer hold 0xA5A5A5A5.
    EXPECT_EQ(challenge.Respond(1, &answer, 2, nullptr), E_POINTER);
    EXPECT_EQ(answer, 0xA5A5A5A5u);
    EXPECT_EQ(challenge.Respond(1, nullptr, 2, &answer), E_POINTER);
    EXPECT_EQ(answer, 0xA5A5A5A5u);
    EXPECT_EQ(challenge.Respond(1, nullptr, 2, nullptr), E_POINTER);
}

// The answers are compared without printing them: they are derived from the
// built-in secret.
TEST(EffectChallenge, EqualChallengesGiveEqualAnswersOnEveryObject) {
    // The objects differ in their MMX setting, which must not influence the answers. The repeated
    // call on the first object shows that an answer does not depend on earlier calls.
    auto a = MakeEffect(false);
    auto b = MakeEffect(true);
    const DWORD challenges[][2] = {
        {0, 0}, {1, 2}, {2, 1}, {0x12345678u, 0x9ABCDEF0u}, {0xFFFFFFFFu, 0}};
    for (const auto& c : challenges) {
        const ChallengeAnswer want = MixChallenge(BuiltChallengeConstants(), c[0], c[1]);
        DWORD a1 = 0, a2 = 0, b1 = 0, b2 = 0, again1 = 0, again2 = 0;
        ASSERT_EQ(static_cast<IEffectChallenge&>(*a).Respond(c[0], &a1, c[1], &a2), S_OK);
        ASSERT_EQ(static_cast<IEffectChallenge&>(*a).Respond(c[0], &again1, c[1], &again2), S_OK);
        ASSERT_EQ(static_cast<IEffectChallenge&>(*b).Respond(c[0], &b1, c[1], &b2), S_OK);
        EXPECT_TRUE(a1 == want.first && a2 == want.second)
            << "challenge index " << (&c - challenges);
        EXPECT_TRUE(a1 == again1 && a2 == again2) << "challenge index " << (&c - challenges);
        EXPECT_TRUE(a1 == b1 && a2 == b2) << "challenge index " << (&c - challenges);
    }
}

TEST(PropertyPages, NamesThePageClassInATaskAllocatedBlock) {
    auto e = MakeEffect(false);
    CAUUID pages{0xDEAD, nullptr};
    ASSERT_EQ(static_cast<ISpecifyPropertyPages&>(*e).GetPages(&pages), S_OK);
    ASSERT_EQ(pages.cElems, 1u);
    ASSERT_NE(pages.pElems, nullptr);
    const GUID page = {
        0xC6500C31, 0x69B0, 0x4656, {0x81, 0x0E, 0xBE, 0x29, 0x4E, 0xDA, 0x2C, 0x42}};
    EXPECT_TRUE(GuidEquals(pages.pElems[0], page));
    // The caller owns the block that GetPages allocated and must release it with the COM task
    // allocator.
    CoTaskMemFree(pages.pElems);
}

} // namespace
} // namespace lumisect

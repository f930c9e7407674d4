// The challenge answer mix, with a known set of constants passed in.
#include "params/challenge.h"

#include <gtest/gtest.h>

namespace lumisect {
namespace {

// Every term distinct, with multipliers large enough that products wrap.
constexpr ChallengeConstants kKnown = {
    {0x9E3779B1u, 0x7F4A7C15u, 0x00000101u},
    {0x85EBCA77u, 0xC2B2AE3Du, 0x80000000u},
    {0x27D4EB2Fu, 0x165667B1u, 0x00010000u},
    {0x61C88647u, 0xD3A2646Cu, 0x00000008u},
};

// A term is the challenge word times its multiplier plus its addend, modulo 2^32, then ORed with
// its mask. The first answer XORs the term of ~c2 with the term of c1; the second ANDs the term of
// ~c1 with the term of c2. For the row 0, 0 the first pair is 0xE1130365 and 0xC2B2AE3D, whose XOR
// is 0x23A1AD58.
TEST(MixChallenge, MatchesAnIndependentComputation) {
    // Expected answers computed apart from this code base, with 64-bit
    // arithmetic reduced modulo 2^32.
    const struct {
        std::uint32_t c1, c2, first, second;
    } cases[] = {
        {0x00000000u, 0x00000000u, 0x23A1AD58u, 0xC2806400u},
        {0xFFFFFFFFu, 0xFFFFFFFFu, 0xC38C9ED3u, 0x10514621u},
        {0x00000001u, 0x00000002u, 0x6C3A77B7u, 0x86211052u},
        {0x12345678u, 0x9ABCDEF0u, 0x24E4FF70u, 0xA0255078u},
        {0xDEADBEEFu, 0x00000000u, 0x2F970633u, 0x03220020u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.c1 << ", " << c.c2);
        const ChallengeAnswer a = MixChallenge(kKnown, c.c1, c.c2);
        EXPECT_EQ(a.first, c.first);
        EXPECT_EQ(a.second, c.second);
    }
}

TEST(MixChallenge, EachAnswerDependsOnlyOnItsOwnTwoTerms) {
    const std::uint32_t c1 = 0x0BADF00Du, c2 = 0x5EED1234u;
    const ChallengeAnswer base = MixChallenge(kKnown, c1, c2);

    ChallengeConstants otherSecond = kKnown;
    // The second answer is an AND, so a 0 bit in one term hides a change in the other. Whether the
    // answers differ therefore depends on the two challenge words chosen above.
    otherSecond.notFirstForSecond.addend ^= 0x00F000F0u;
    otherSecond.secondForSecond.multiplier += 2;
    const ChallengeAnswer a = MixChallenge(otherSecond, c1, c2);
    EXPECT_EQ(a.first, base.first);
    EXPECT_NE(a.second, base.second);

    ChallengeConstants otherFirst = kKnown;
    // Adding 0x10 flips bit 4 of the sum whatever the challenge is, and the XOR passes the flip on
    // to the first answer.
    otherFirst.notSecondForFirst.addend += 0x10; // bit 4: outside its mask
    const ChallengeAnswer b = MixChallenge(otherFirst, c1, c2);
    EXPECT_NE(b.first, base.first);
    EXPECT_EQ(b.second, base.second);
}

TEST(MixChallenge, MasksForceTheirBitsOn) {
    ChallengeConstants c = kKnown;
    c.notFirstForSecond.mask = 0xFFFFFFFFu;
    c.secondForSecond.mask = 0xFFFFFFFFu;
    c.firstForFirst.mask = 0xFFFFFFFFu;
    // With ~w as the second word, its complement is w again, so the expected value can multiply w
    // directly. For w = 0 the term is 0x7F4A7C15 | 0x101 = 0x7F4A7D15 and the first answer is
    // 0x80B582EA.
    for (std::uint32_t w : {0u, 1u, 0x80000000u, 0xFFFFFFFFu}) {
        const ChallengeAnswer a = MixChallenge(c, w, ~w);
        EXPECT_EQ(a.second, 0xFFFFFFFFu);
        // XOR with an all-ones term is the complement of the other term.
        EXPECT_EQ(a.first,
                  ~((w * kKnown.notSecondForFirst.multiplier + kKnown.notSecondForFirst.addend) |
                    kKnown.notSecondForFirst.mask));
    }
}

TEST(Challenge, ConfiguredWordsFillTheTermsInOrder) {
    const std::uint32_t words[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const ChallengeConstants c = ChallengeConstantsFromWords(words);
    // This list fixes which term takes which three words: t = 2 reads words[6] to words[8], so 7,
    // 8 and 9 belong to notFirstForSecond.
    const ChallengeTerm* terms[] = {&c.notSecondForFirst, &c.firstForFirst, &c.notFirstForSecond,
                                    &c.secondForSecond};
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(terms[t]->multiplier, words[3 * t]) << "term " << t;
        EXPECT_EQ(terms[t]->addend, words[3 * t + 1]) << "term " << t;
        EXPECT_EQ(terms[t]->mask, words[3 * t + 2]) << "term " << t;
    }
}

} // namespace
} // namespace lumisect

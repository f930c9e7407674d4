// The answer mix of the host product's challenge exchange. Its constants are
// a secret shared with the host and come from the build configuration; the mix
// itself takes them as data.
#pragma once

#include <cstdint>

namespace lumisect {

// One term: (word * multiplier + addend) | mask, modulo 2^32.
struct ChallengeTerm {
    std::uint32_t multiplier;
    std::uint32_t addend;
    std::uint32_t mask;
};

// The four terms, in the order in which the configuration lists their words.
struct ChallengeConstants {
    ChallengeTerm notSecondForFirst; // applied to ~challenge2, first answer
    ChallengeTerm firstForFirst;     // applied to challenge1, first answer
    ChallengeTerm notFirstForSecond; // applied to ~challenge1, second answer
    ChallengeTerm secondForSecond;   // applied to challenge2, second answer
};

struct ChallengeAnswer {
    std::uint32_t first;
    std::uint32_t second;
};

// The constants from the twelve configured words: multiplier, addend and mask
// of each term, the terms in the order above.
ChallengeConstants ChallengeConstantsFromWords(const std::uint32_t (&words)[12]);

ChallengeAnswer MixChallenge(const ChallengeConstants& constants, std::uint32_t challenge1,
                             std::uint32_t challenge2);

// The constants this module was built with.
const ChallengeConstants& BuiltChallengeConstants();

} // namespace lumisect

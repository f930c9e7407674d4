/*
 * Computes the two answer words of the challenge exchange. Each answer joins one term over each
 * challenge word, one of the two complemented first. The configured words are grouped into terms
 * once, on first use, and then shared by later calls.
 */
#include "params/challenge.h"

#include "challenge_constants.h"

namespace lumisect {
namespace {

// The OR comes last, so every mask bit is set in the result: word 2, multiplier 3, addend 1 and
// mask 8 give 7 | 8 = 15.
std::uint32_t ApplyTerm(const ChallengeTerm& t, std::uint32_t word) {
    return (word * t.multiplier + t.addend) | t.mask;
}

// A longer list fails to compile, but a shorter one would silently leave the last words zero.
constexpr std::uint32_t kBuiltWords[12] = {LUMISECT_CHALLENGE_WORDS};

} // namespace

ChallengeConstants ChallengeConstantsFromWords(const std::uint32_t (&w)[12]) {
    return {
        {w[0], w[1], w[2]},
        {w[3], w[4], w[5]},
        {w[6], w[7], w[8]},
        {w[9], w[10], w[11]},
    };
}

ChallengeAnswer MixChallenge(const ChallengeConstants& c, std::uint32_t challenge1,
                             std::uint32_t challenge2) {
    return {
        ApplyTerm(c.notSecondForFirst, ~challenge2) ^ ApplyTerm(c.firstForFirst, challenge1),
        ApplyTerm(c.notFirstForSecond, ~challenge1) & ApplyTerm(c.secondForSecond, challenge2),
    };
}

const ChallengeConstants& BuiltChallengeConstants() {
    static const ChallengeConstants built = ChallengeConstantsFromWords(kBuiltWords);
    return built;
}

} // namespace lumisect

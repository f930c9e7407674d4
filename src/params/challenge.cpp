#include "params/challenge.h"

#include "challenge_constants.h"

namespace lumisect {
namespace {

std::uint32_t ApplyTerm(const ChallengeTerm& t, std::uint32_t word) {
    return (word * t.multiplier + t.addend) | t.mask;
}

constexpr std::uint32_t kBuiltWords[12] = {LUMISECT_CHALLENGE_WORDS};

constexpr ChallengeConstants kBuilt = {
    {kBuiltWords[0], kBuiltWords[1], kBuiltWords[2]},
    {kBuiltWords[3], kBuiltWords[4], kBuiltWords[5]},
    {kBuiltWords[6], kBuiltWords[7], kBuiltWords[8]},
    {kBuiltWords[9], kBuiltWords[10], kBuiltWords[11]},
};

} // namespace

ChallengeAnswer MixChallenge(const ChallengeConstants& c, std::uint32_t challenge1,
                             std::uint32_t challenge2) {
    return {
        ApplyTerm(c.notSecondForFirst, ~challenge2) ^ ApplyTerm(c.firstForFirst, challenge1),
        ApplyTerm(c.notFirstForSecond, ~challenge1) & ApplyTerm(c.secondForSecond, challenge2),
    };
}

const ChallengeConstants& BuiltChallengeConstants() {
    return kBuilt;
}

} // namespace lumisect

// GUIDs as registry text and back: the braced form of class keys and type
// libraries, the bare form of the DMO registry's keys.
#include "platform/published_ids.h"
#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>

namespace lumisect {
namespace {

TEST(GuidText, BothFormsReadBackWhatIsWritten) {
    char text[39];
    GuidToString(ids::IID_IMediaObject, text);
    GUID braced{}, bare{};
    ASSERT_TRUE(GuidFromString(text, &braced));
    ASSERT_TRUE(GuidFromBareString(std::string(text + 1, 36), &bare));
    EXPECT_TRUE(GuidEquals(braced, ids::IID_IMediaObject));
    EXPECT_TRUE(GuidEquals(bare, ids::IID_IMediaObject));
}

TEST(GuidText, OnlyTheExactFormsAreTaken) {
    const std::string bare = "d8ad0f58-5494-4102-97c5-ec798e59bcf4"; // lower case is read
    struct Case {
        std::string text;
        bool braced; // which reader
        bool taken;
    };
    const Case cases[] = {
        {"{" + bare + "}", true, true},
        {bare, false, true},
        {bare, true, false},                                  // braces missing
        {"{" + bare + "}", false, false},                     // braces where none belong
        {"{" + bare + ")", true, false},                      // the closing brace wrong
        {"{" + bare.substr(1) + "}", true, false},            // one digit short
        {bare + "0", false, false},                           // one too many
        {"x" + bare.substr(1), false, false},                 // not a hex digit
        {std::string(bare).replace(8, 1, "+"), false, false}, // a separator missing
        {std::string(36, '\0'), false, false},
    };
    for (const Case& c : cases) {
        GUID g{};
        EXPECT_EQ(c.braced ? GuidFromString(c.text, &g) : GuidFromBareString(c.text, &g), c.taken)
            << c.text;
        if (c.taken) {
            EXPECT_TRUE(GuidEquals(g, ids::IID_IMediaObject)) << c.text;
        }
    }
}

} // namespace
} // namespace lumisect

// Colour and field tags as a file may hold them: any number at all.
#include "lumisect/media/av_support.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace lumisect::host;

// Stores `value` in an enum field without loading it as the enum.
template <typename E> void Put(E& field, int value) {
    // The copy below moves exactly sizeof value bytes, so an enum of another width would be
    // overrun or left half written; this stops the build instead.
    static_assert(sizeof field == sizeof value);
    std::memcpy(&field, &value, sizeof value);
}

TEST(PictureTags, KnownValuesPassAndOthersReadAsUnspecified) {
    struct Case {
        // Plain ints, because the cases hold numbers such as -1 and 91 that no enumerator names.
        int range, matrix, primaries, transfer, chroma, fieldOrder;
        // An empty {} here expects the defaults of PictureTags in each field.
        PictureTags want;
    };
    const Case cases[] = {
        {AVCOL_RANGE_JPEG,
         AVCOL_SPC_BT709,
         AVCOL_PRI_BT2020,
         AVCOL_TRC_SMPTE2084,
         AVCHROMA_LOC_TOPLEFT,
         AV_FIELD_BB,
         {AVCOL_RANGE_JPEG, AVCOL_SPC_BT709, AVCOL_PRI_BT2020, AVCOL_TRC_SMPTE2084,
          AVCHROMA_LOC_TOPLEFT, AV_FIELD_BB}},
        {91, 91, 91, 91, 91, 91, {}},
        {-1, -1, -1, -1, -1, -1, {}},
        // Inside the enum's range but without a name (primaries 13 to 21).
        {AVCOL_RANGE_NB, AVCOL_SPC_NB, 13, AVCOL_TRC_NB, AVCHROMA_LOC_NB, AV_FIELD_BT + 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.matrix);
        // Zeroed on the stack and given no buffers, so nothing has to be freed.
        AVFrame frame{};
        Put(frame.color_range, c.range);
        Put(frame.colorspace, c.matrix);
        Put(frame.color_primaries, c.primaries);
        Put(frame.color_trc, c.transfer);
        Put(frame.chroma_location, c.chroma);
        AVCodecParameters par{};
        Put(par.color_range, c.range);
        Put(par.color_space, c.matrix);
        Put(par.color_primaries, c.primaries);
        Put(par.color_trc, c.transfer);
        Put(par.chroma_location, c.chroma);
        Put(par.field_order, c.fieldOrder);
        // Both overloads get the same numbers and must agree on these five tags; field order
        // differs between them and is checked after the loop.
        for (const PictureTags& t : {TagsOf(frame), TagsOf(par)}) {
            EXPECT_EQ(t.range, c.want.range);
            EXPECT_EQ(t.matrix, c.want.matrix);
            EXPECT_EQ(t.primaries, c.want.primaries);
            EXPECT_EQ(t.transfer, c.want.transfer);
            EXPECT_EQ(t.chroma, c.want.chroma);
        }
        EXPECT_EQ(TagsOf(par).fieldOrder, c.want.fieldOrder);
        // The frame was given no field order, so this holds even in the first case, where the
        // parameters yield AV_FIELD_BB.
        EXPECT_EQ(TagsOf(frame).fieldOrder, AV_FIELD_UNKNOWN);
    }
}

} // namespace

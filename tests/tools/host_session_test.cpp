// The host library against the real module: pictures with padded lines, in
// place, and the values a run sets put back when the session ends.
#include "host/effect_session.h"
#include "host/errors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <vector>

namespace lumisect::host {
namespace {

namespace fs = std::filesystem;

// Gives each test a store in a temporary directory of its own and a freshly loaded module, so
// values kept by one test cannot reach the next. Sessions are locals of the test body and
// therefore end before TearDown unloads the module.
class HostSession : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(LUMISECT_MODULE_FILE)) << LUMISECT_MODULE_FILE;
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/lumisect-session-XXXXXX";
        m_dir = ::mkdtemp(pattern);
        // Never the user's store; the module reads the name when it first needs it.
        ::setenv("LUMISECT_REGISTRY", (m_dir / "store.reg").c_str(), 1);
        m_module = std::make_unique<EffectModule>(LUMISECT_MODULE_FILE);
    }
    void TearDown() override {
        // The module goes before the directory, so its store file is not removed while it is still
        // loaded.
        m_module.reset();
        fs::remove_all(m_dir);
    }

    fs::path m_dir;
    std::unique_ptr<EffectModule> m_module;
};

// Intensity 100 clears 7 low bits; the MMX kernel adds half a step.
bool Posterized(BYTE before, BYTE after) {
    // Accepts the result of either kernel: 0xB7 may become 0x80 or 0xBF, and 0x55 may become 0x00
    // or 0x3F.
    return after == (before & 0x80) || after == ((before & 0x80) | 0x3F);
}

TEST_F(HostSession, InPlaceTouchesOnlyLumaOfThePictureNotThePaddingOfItsLines) {
    constexpr std::int32_t kWidth = 6, kHeight = 3, kStride = 20; // 8 bytes of padding a line
    EffectSession session(*m_module);
    session.SetScale(100);
    session.SetIntensity(100);
    session.SetPicture(kWidth, kHeight, kStride, 400000);
    std::vector<BYTE> frame(kStride * kHeight);
    // Steps of 7 give all 60 bytes different values, so a byte moved within the frame cannot pass
    // for an untouched one.
    for (std::size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<BYTE>(0x55 + 7 * i);
    const std::vector<BYTE> before = frame;
    ASSERT_EQ(session.ProcessInPlace(frame.data(), static_cast<DWORD>(frame.size()), 0), S_OK);
    for (std::size_t i = 0; i < frame.size(); ++i) {
        const std::size_t x = i % kStride;
        // Of the 20 bytes in a line, the first 12 are picture, and the even ones among them are
        // luma. The other 14, chroma and padding, must come back unchanged.
        if (x < 2 * kWidth && x % 2 == 0)
            EXPECT_TRUE(Posterized(before[i], frame[i])) << "luma byte " << i;
        else
            EXPECT_EQ(frame[i], before[i]) << "byte " << i << " is chroma or padding";
    }

    // Bypass is switched on in the running session, without a new SetPicture, and has to apply to
    // the next frame.
    session.SetBypass(true);
    std::vector<BYTE> again = before;
    ASSERT_EQ(session.ProcessInPlace(again.data(), static_cast<DWORD>(again.size()), 0), S_OK);
    EXPECT_EQ(again, before);
}

TEST_F(HostSession, PicturesTheEffectCannotHoldAreRefusedBeforeAnyFrame) {
    EffectSession session(*m_module);
    BYTE frame[16] = {};
    EXPECT_EQ(session.ProcessInPlace(frame, sizeof frame, 0), DMO_E_TYPE_NOT_SET);
    // A width of 6 needs 12 bytes a line, so strides of 11 and 10 are too short, while a stride of
    // 0 asks for packed lines. The last picture would take 2^33 bytes, more than a DWORD can
    // count.
    for (const auto& [w, h, stride] :
         {std::tuple{6, 2, 11}, {6, 2, 10}, {0, 2, 0}, {6, -1, 0}, {0x10000, 0x10000, 0}})
        EXPECT_THROW(session.SetPicture(w, h, stride, 0), ToolError)
            << w << "x" << h << "/" << stride;
    // The refused pictures must not leave a half-configured stream behind.
    EXPECT_THROW(session.Buffered(), ToolError);
}

// One session through a series of pictures, as a source that changes mode
// gives them: each new picture is taken, and the buffered path gives the
// bytes the in-place path does.
TEST_F(HostSession, EachNewPictureIsTakenAndBothPathsAgree) {
    EffectSession session(*m_module);
    session.SetScale(50);
    session.SetIntensity(65);
    struct Picture {
        std::int32_t width, height, stride;
    };
    // The frames take 32, 480, 8, 60, 42 and 32 bytes: growing, shrinking, an odd width with
    // padded and then packed lines, and a return to the first picture.
    for (const Picture& p : {Picture{8, 2, 0}, Picture{40, 6, 0}, Picture{4, 1, 0},
                             Picture{7, 3, 20}, Picture{7, 3, 0}, Picture{8, 2, 0}}) {
        SCOPED_TRACE(std::to_string(p.width) + "x" + std::to_string(p.height) + "/" +
                     std::to_string(p.stride));
        session.SetPicture(p.width, p.height, p.stride, 400000);
        // The frame size includes padding: 7x3 takes 60 bytes with a stride of 20, but 42 with
        // packed lines of 14.
        const DWORD bytes = session.Buffered().FrameBytes();
        ASSERT_EQ(bytes, static_cast<DWORD>((p.stride ? p.stride : 2 * p.width) * p.height));
        std::vector<BYTE> frame(bytes);
        for (std::size_t i = 0; i < frame.size(); ++i)
            frame[i] = static_cast<BYTE>(0x31 + 11 * i);
        HostBuffer in(bytes), out(session.Buffered().OutputCapacity());
        // The copy is taken before ProcessInPlace overwrites frame, which then serves as the
        // expected result for the buffered path.
        std::copy(frame.begin(), frame.end(), in.Data());
        in.SetLengthDirect(bytes);
        session.Buffered().Transform(in, {true, 0, 400000}, out);
        ASSERT_EQ(session.ProcessInPlace(frame.data(), bytes, 0), S_OK);
        // Asserted first, because the comparison below reads that many bytes from out.
        ASSERT_EQ(out.Length(), bytes);
        EXPECT_EQ(std::vector<BYTE>(out.Data(), out.Data() + bytes), frame);
    }
}

TEST_F(HostSession, ValuesOfARunArePutBackUnlessKept) {
    // Read from the first session instead of written here as numbers, so the test does not depend
    // on the module's defaults.
    ParameterValues stored;
    {
        EffectSession first(*m_module);
        stored = first.Loaded();
        first.SetScale(30);
        first.SetIntensity(40);
        EXPECT_EQ(first.Current().scale, 30);
    }
    {
        EffectSession second(*m_module);
        EXPECT_EQ(second.Loaded().scale, stored.scale);
        EXPECT_EQ(second.Loaded().intensity, stored.intensity);
        second.SetScale(30);
        second.SetIntensity(40);
        // Without this call the second session would put the old values back at the end of its
        // scope, as the first one did.
        second.KeepValues();
    }
    EffectSession third(*m_module);
    EXPECT_EQ(third.Loaded().scale, 30);
    EXPECT_EQ(third.Loaded().intensity, 40);
}

// Another writer stores 55/44 while a session is open; a session that does
// not keep its values, whatever it changed or only read, leaves 55/44.
TEST_F(HostSession, AChangeStoredDuringASessionOutlivesIt) {
    struct Case {
        const char* name;
        void (*run)(EffectSession&);
    };
    const Case cases[] = {
        {"only reads", [](EffectSession& s) { (void)s.Current(); }},
        {"sets Scale", [](EffectSession& s) { s.SetScale(70); }},
        {"sets both", [](EffectSession& s) { s.SetScale(70), s.SetIntensity(10); }},
        {"bypasses", [](EffectSession& s) { s.SetBypass(true); }},
        {"streams", [](EffectSession& s) { s.SetPicture(4, 2, 0, 400000); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Stores 20/30 as the values that `run` will load. They differ from 55/44, so a
            // session that blindly wrote its loaded values back would be caught.
            EffectSession before(*m_module);
            before.SetScale(20);
            before.SetIntensity(30);
            before.KeepValues();
        }
        EffectSession run(*m_module);
        c.run(run);
        {
            // Opened after `run` has loaded and perhaps changed its values, and closed before
            // `run` ends, so its write falls in the middle of that session.
            EffectSession other(*m_module);
            other.SetScale(55);
            other.SetIntensity(44);
            other.KeepValues();
            other.Close();
        }
        // Closed by hand, since the store has to be read after the session has done its putting
        // back, not at the end of the scope.
        run.Close();
        const ParameterValues stored = ReadStoredValues(*m_module);
        EXPECT_EQ(stored.scale, 55);
        EXPECT_EQ(stored.intensity, 44);
    }
}

TEST_F(HostSession, KeptValuesThatDidNotLandAreNamed) {
    {
        EffectSession s(*m_module);
        s.SetScale(61);
        s.SetIntensity(62);
        s.KeepValues();
    }
    EXPECT_EQ(KeptValuesProblem(*m_module, {61, 62}), "");
    // Only Intensity differs, 62 in the store against the 9 asked for, yet the message names both
    // values on both sides.
    EXPECT_EQ(KeptValuesProblem(*m_module, {61, 9}),
              "Scale 61 and Intensity 9 were not stored: the store gives Scale 61 and "
              "Intensity 62");
}

} // namespace
} // namespace lumisect::host

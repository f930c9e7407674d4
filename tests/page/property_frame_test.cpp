// The page as hosts reach it: registered, named by the effect (or by the
// DMO Wrapper Filter holding it) through ISpecifyPropertyPages and shown in
// the system's modal property frame, which a timer on the same thread
// photographs, edits and closes.
#include "page_support.h"

#include "e2e/host_support.h"
#include "platform/published_ids.h"
#include "resources/resource_ids.h"

#include <dmodshow.h>
#include <olectl.h>
#include <prsht.h>

#include <cstdlib>
#include <map>

namespace lumisect::page_test {
namespace {

const std::string kClassKey = "CLSID\\{C6500C31-69B0-4656-810E-BE294EDA2C42}";

std::vector<std::string> SubkeyNames(const std::string& path) {
    std::vector<std::string> names;
    HKEY key;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return names;
    char name[256];
    for (DWORD i = 0;; ++i) {
        DWORD length = sizeof name;
        if (RegEnumKeyExA(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        names.emplace_back(name, length);
    }
    RegCloseKey(key);
    return names;
}

// Every value of the key as "type:data" (text values only carry their data).
std::map<std::string, std::string> KeyValues(const std::string& path) {
    std::map<std::string, std::string> values;
    HKEY key;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return values;
    char name[256];
    BYTE data[1024];
    for (DWORD i = 0;; ++i) {
        DWORD nameLength = sizeof name, dataLength = sizeof data - 1, type = 0;
        if (RegEnumValueA(key, i, name, &nameLength, nullptr, &type, data, &dataLength) !=
            ERROR_SUCCESS)
            break;
        std::string text = type == REG_SZ ? std::string(reinterpret_cast<char*>(data))
                                          : "<type " + std::to_string(type) + ">";
        values[std::string(name, nameLength)] = text;
    }
    RegCloseKey(key);
    return values;
}

std::string PageModulePath() {
    char path[MAX_PATH];
    GetModuleFileNameA(PageModule().Handle(), path, MAX_PATH);
    return path;
}

TEST(PageRegistration, WritesExactlyThePageClassKeysAndRemovesThem) {
    ASSERT_NE(PageModule().Handle(), nullptr);
    for (int round = 0; round < 2; ++round) {
        // A second run writes the class key anew: the same keys again.
        ASSERT_EQ(PageModule().Register(), S_OK) << round;
        EXPECT_EQ(SubkeyNames(kClassKey), std::vector<std::string>{"InprocServer32"}) << round;
        EXPECT_EQ(KeyValues(kClassKey),
                  (std::map<std::string, std::string>{{"", "Lumisect PropertyPage Class"}}))
            << round;
        EXPECT_EQ(SubkeyNames(kClassKey + "\\InprocServer32"), std::vector<std::string>{}) << round;
        EXPECT_EQ(KeyValues(kClassKey + "\\InprocServer32"),
                  (std::map<std::string, std::string>{{"", PageModulePath()},
                                                      {"ThreadingModel", "Apartment"}}))
            << round;
    }
    EXPECT_EQ(PageModule().Unregister(), S_OK);
    EXPECT_FALSE(e2e::KeyExists(HKEY_CLASSES_ROOT, kClassKey));
    EXPECT_TRUE(e2e::KeyExists(HKEY_CLASSES_ROOT, "CLSID")) << "the shared key stays";
}

// How the frame is to be left once the timer has seen it.
enum class Close { Ok, Cancel };

struct FrameVisit {
    Close close = Close::Ok;
    int trackbar = IDC_SCALE;
    LONG moveTo = 0;
    const char* screenshot = nullptr; // a BMP path, or none

    // What the timer saw.
    bool found = false;
    LONG shownScale = -1;
    LONG shownIntensity = -1;
    Picture picture;
    int ticks = 0;
};

FrameVisit* g_visit = nullptr;

BOOL CALLBACK ShowsThePage(HWND window, LPARAM found) {
    if (IsWindowVisible(window) && PageDialog(window)) {
        *reinterpret_cast<HWND*>(found) = window;
        return FALSE;
    }
    return TRUE;
}

HWND FindFrame() {
    HWND found = nullptr;
    EnumThreadWindows(GetCurrentThreadId(), ShowsThePage, reinterpret_cast<LPARAM>(&found));
    return found;
}

// Runs inside the frame's modal loop: once the frame has been up for a few
// ticks (painted), photograph it, move one trackbar and press a button.
void CALLBACK OnTick(HWND, UINT, UINT_PTR timer, DWORD) {
    FrameVisit& visit = *g_visit;
    HWND frame = FindFrame();
    if (!frame || ++visit.ticks < 4) {
        // Nobody to close the frame: give up after a while and fail.
        if (visit.ticks > 200)
            KillTimer(nullptr, timer);
        return;
    }
    KillTimer(nullptr, timer);
    visit.found = true;
    HWND dialog = PageDialog(frame);
    visit.shownScale = Position(Trackbar(dialog, IDC_SCALE));
    visit.shownIntensity = Position(Trackbar(dialog, IDC_INTENSITY));
    visit.picture = Capture(frame);
    if (visit.screenshot)
        WriteBmp(visit.picture, visit.screenshot);
    MoveTrackbar(Trackbar(dialog, visit.trackbar), visit.moveTo);
    SendMessageW(frame, PSM_PRESSBUTTON, visit.close == Close::Ok ? PSBTN_OK : PSBTN_CANCEL, 0);
}

HRESULT ShowFrame(HWND owner, IUnknown* object, const CLSID& page, FrameVisit* visit) {
    g_visit = visit;
    SetTimer(nullptr, 0, 50, OnTick);
    CLSID pages[] = {page};
    const HRESULT hr =
        OleCreatePropertyFrame(owner, 40, 40, L"Lumisect", 1, &object, 1, pages, 0x409, 0, nullptr);
    g_visit = nullptr;
    return hr;
}

// The classes a host creates by CLSID, registered for the suite only.
class PropertyFrameTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(EffectModule().Register(), S_OK);
        ASSERT_EQ(PageModule().Register(), S_OK);
    }
    static void TearDownTestSuite() {
        EXPECT_EQ(PageModule().Unregister(), S_OK);
        EXPECT_EQ(EffectModule().Unregister(), S_OK);
        EXPECT_FALSE(e2e::KeyExists(HKEY_CLASSES_ROOT, kClassKey));
    }

    // The page the object names, as a host asks for it.
    static CLSID NamedPage(IUnknown* object) {
        CLSID named = {};
        ComPtr<ISpecifyPropertyPages> specify;
        EXPECT_TRUE(specify.QueryFrom(object, ids::IID_ISpecifyPropertyPages));
        CAUUID pages = {};
        if (specify && SUCCEEDED(specify->GetPages(&pages))) {
            EXPECT_EQ(pages.cElems, 1u);
            if (pages.cElems > 0)
                named = pages.pElems[0];
            CoTaskMemFree(pages.pElems);
        }
        return named;
    }

    static ComPtr<IUnknown> WrapperHoldingTheEffect() {
        ComPtr<IUnknown> filter;
        EXPECT_EQ(CoCreateInstance(CLSID_DMOWrapperFilter, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IUnknown, filter.PutVoid()),
                  S_OK);
        ComPtr<IDMOWrapperFilter> init;
        if (init.QueryFrom(filter.Get(), IID_IDMOWrapperFilter)) {
            EXPECT_EQ(init->Init(ids::CLSID_Lumisect, ids::DMOCATEGORY_VIDEO_EFFECT), S_OK);
        }
        return filter;
    }

    const ParentWindow& owner = SharedParent();
};

struct FrameCase {
    const char* name;
    bool throughWrapper;
    Close close;
    int trackbar;
};

class PropertyFrameCaseTest : public PropertyFrameTest,
                              public ::testing::WithParamInterface<FrameCase> {};

// Wine's frame (8.0) never calls the page's Apply, whichever button is
// pressed, so only Cancel's outcome is held here; Apply itself is driven in
// settings_page_test.cpp.
TEST_P(PropertyFrameCaseTest, FrameShowsThePageAtTheEffectsValues) {
    const FrameCase& c = GetParam();
    ComPtr<IUnknown> object = c.throughWrapper ? WrapperHoldingTheEffect() : MakeEffect();
    ASSERT_TRUE(object);
    WriteValues(object.Get(), {37, 64});
    const CLSID page = NamedPage(object.Get());
    ASSERT_TRUE(GuidEquals(page, ids::CLSID_LumisectPropPage));

    FrameVisit visit;
    visit.close = c.close;
    visit.trackbar = c.trackbar;
    visit.moveTo = 85;
    // The docs' picture: the effect's own frame, before the move.
    const char* screenshot = std::getenv("LUMISECT_PAGE_SCREENSHOT");
    if (screenshot && *screenshot && !c.throughWrapper && c.close == Close::Ok)
        visit.screenshot = screenshot;
    ASSERT_EQ(ShowFrame(owner.Get(), object.Get(), page, &visit), S_OK);

    ASSERT_TRUE(visit.found) << "the frame never showed the page";
    EXPECT_EQ(visit.shownScale, 37);
    EXPECT_EQ(visit.shownIntensity, 64);
    if (c.close == Close::Cancel) {
        EXPECT_EQ(ReadValues(object.Get()), (Values{37, 64}));
    }

    // The frame was drawn: its face, the trackbars and the text differ.
    EXPECT_GT(visit.picture.width, 187);
    EXPECT_GT(visit.picture.height, 107);
    EXPECT_GT(visit.picture.DistinctColours(), 8u);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, PropertyFrameCaseTest,
    ::testing::Values(FrameCase{"EffectOk", false, Close::Ok, IDC_SCALE},
                      FrameCase{"EffectCancel", false, Close::Cancel, IDC_SCALE},
                      FrameCase{"WrapperOk", true, Close::Ok, IDC_INTENSITY},
                      FrameCase{"WrapperCancel", true, Close::Cancel, IDC_INTENSITY}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace lumisect::page_test

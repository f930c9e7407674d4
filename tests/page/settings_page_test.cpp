// The settings page as a property frame drives it: objects in, a dialog in
// a parent window, trackbars moved with their own messages, dirty state,
// Apply, and what it refuses.
#include "page_support.h"

#include "platform/published_ids.h"
#include "resources/resource_ids.h"

#include <functional>

namespace lumisect::page_test {
namespace {

// Each fixture test starts with its own page and effect, the effect set to scale 37 and intensity
// 64, and a recording site already attached. Open hands an object to the page and activates it in
// the shared parent window; the test then finds the trackbars by id and moves them. Three results
// are checked apart from each other: the page's dirty state, the changes the site recorded, and
// the values read back from the effect. The parent window outlives the tests, so TearDown has to
// take the page's dialog out of it. The last test goes without the fixture and works on the
// module's class object.
const RECT kPlace = {10, 10, 300, 200};

class SettingsPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        page = MakePage();
        ASSERT_TRUE(page);
        effect = MakeEffect();
        ASSERT_TRUE(effect);
        WriteValues(effect.Get(), {37, 64});
        ASSERT_EQ(page->SetPageSite(&site), S_OK);
    }
    // Runs after a failed SetUp too, and after a test that released the page itself, hence the
    // null check. Deactivating first matters because the parent is shared: a dialog left in it
    // could be the one PageDialog finds in the next test. Results are ignored, since a test may
    // already have made these calls.
    void TearDown() override {
        if (page) {
            page->Deactivate();
            page->SetObjects(0, nullptr);
            page->SetPageSite(nullptr);
        }
    }

    // Gives the page `object` and activates it in the parent window.
    HWND Open(IUnknown* object) {
        // The address of the parameter serves as an array of one. It is gone when Open returns, so
        // the page cannot keep the array and has to hold the object itself.
        EXPECT_EQ(page->SetObjects(1, &object), S_OK);
        EXPECT_EQ(page->Activate(parent.Get(), &kPlace, TRUE), S_OK);
        HWND dialog = PageDialog(parent.Get());
        // An EXPECT, because an ASSERT cannot be used in a function that returns a value. After a
        // failure the caller goes on with a null dialog.
        EXPECT_NE(dialog, nullptr);
        return dialog;
    }

    const ParentWindow& parent = SharedParent();
    // Declared before the page, so it is destroyed after it. Its Release counts without deleting,
    // and the count starts at 1, so a count of 1 means the page holds no reference.
    RecordingSite site;
    ComPtr<IPropertyPage> page;
    ComPtr<IUnknown> effect;
};

TEST_F(SettingsPageTest, ActivatedPageIsAChildOfTheParentWithTrackbarsAtTheEffectsValues) {
    HWND dialog = Open(effect.Get());
    EXPECT_EQ(GetParent(dialog), parent.Get());
    EXPECT_FALSE(IsWindowVisible(dialog)) << "hidden until the frame shows it";
    for (const auto& [id, value] : {std::pair{IDC_SCALE, 37}, std::pair{IDC_INTENSITY, 64}}) {
        HWND trackbar = Trackbar(dialog, id);
        EXPECT_EQ(SendMessageW(trackbar, TBM_GETRANGEMIN, 0, 0), 0) << id;
        EXPECT_EQ(SendMessageW(trackbar, TBM_GETRANGEMAX, 0, 0), 100) << id;
        EXPECT_EQ(Position(trackbar), value) << id;
        EXPECT_TRUE(IsWindowEnabled(trackbar)) << id;
    }
    RECT placed;
    GetWindowRect(dialog, &placed);
    // GetWindowRect answers in screen coordinates and kPlace is in the parent's client
    // coordinates. Mapping two points converts both corners of the rectangle.
    MapWindowPoints(nullptr, parent.Get(), reinterpret_cast<POINT*>(&placed), 2);
    EXPECT_EQ(placed.left, kPlace.left);
    EXPECT_EQ(placed.top, kPlace.top);
    EXPECT_EQ(placed.right, kPlace.right);
    EXPECT_EQ(placed.bottom, kPlace.bottom);

    EXPECT_EQ(page->Show(SW_SHOW), S_OK);
    EXPECT_TRUE(IsWindowVisible(dialog));
    const RECT moved = {0, 0, 250, 150};
    EXPECT_EQ(page->Move(&moved), S_OK);
    // A client rectangle starts at 0, 0, so right and bottom are its size. They equal the full 250
    // by 150 only if the dialog has no border taking up room.
    GetClientRect(dialog, &placed);
    EXPECT_EQ(placed.right, 250);
    EXPECT_EQ(placed.bottom, 150);
    EXPECT_EQ(page->IsPageDirty(), S_FALSE);
}

// The effect's Intensity may lie outside the trackbar's range.
TEST_F(SettingsPageTest, ValueOutsideTheRangeShowsAtTheNearerEnd) {
    WriteValues(effect.Get(), {0, 250});
    HWND dialog = Open(effect.Get());
    EXPECT_EQ(Position(Trackbar(dialog, IDC_SCALE)), 0);
    EXPECT_EQ(Position(Trackbar(dialog, IDC_INTENSITY)), 100);
}

// Each way the page reaches the effect: its own interface, or only the media
// parameters, as a host's wrapper may offer them.
struct Reach {
    const char* name;
    bool throughParams;
};

class EditingTest : public SettingsPageTest, public ::testing::WithParamInterface<Reach> {
protected:
    void SetUp() override {
        SettingsPageTest::SetUp();
        // Made after the base SetUp, which creates the effect it wraps. This member is destroyed
        // before the base's page, so the page has to let go of it earlier, which the SetObjects(0,
        // nullptr) in TearDown brings about.
        params = std::make_unique<ParamsOnly>(effect.Get());
    }
    IUnknown* Edited() {
        return GetParam().throughParams ? static_cast<IUnknown*>(params.get()) : effect.Get();
    }
    std::unique_ptr<ParamsOnly> params;
};

TEST_P(EditingTest, MovingATrackbarMarksDirtyAndApplyWritesBothValues) {
    HWND dialog = Open(Edited());
    EXPECT_EQ(Position(Trackbar(dialog, IDC_SCALE)), 37);

    MoveTrackbar(Trackbar(dialog, IDC_SCALE), 80, TB_THUMBTRACK);
    EXPECT_EQ(page->IsPageDirty(), S_OK);
    EXPECT_EQ(site.statusChanges, std::vector<DWORD>{PROPPAGESTATUS_DIRTY});
    // Values are read from the effect itself in both cases: ParamsOnly passes its writes on to
    // that effect but does not offer ILumisect, which ReadValues needs.
    EXPECT_EQ(ReadValues(effect.Get()), (Values{37, 64})) << "nothing written before Apply";

    // The end of the drag reports the same position: no second change.
    MoveTrackbar(Trackbar(dialog, IDC_SCALE), 80, TB_ENDTRACK);
    EXPECT_EQ(site.statusChanges.size(), 1u);

    MoveTrackbar(Trackbar(dialog, IDC_INTENSITY), 13, TB_LINEDOWN);
    // The site is told of each change of position, even on a page already dirty: 37 to 80 was the
    // first, the repeated 80 added none, and 64 to 13 is the second.
    EXPECT_EQ(site.statusChanges.size(), 2u);
    EXPECT_EQ(page->Apply(), S_OK);
    EXPECT_EQ(ReadValues(effect.Get()), (Values{80, 13}));
    EXPECT_EQ(page->IsPageDirty(), S_FALSE);
}

TEST_P(EditingTest, FailedWriteKeepsThePageDirty) {
    if (!GetParam().throughParams)
        GTEST_SKIP() << "the effect's own writes of values in range do not fail";
    HWND dialog = Open(Edited());
    MoveTrackbar(Trackbar(dialog, IDC_SCALE), 5);
    params->writeResult = E_ACCESSDENIED;
    EXPECT_EQ(page->Apply(), E_ACCESSDENIED);
    EXPECT_EQ(page->IsPageDirty(), S_OK);
    // The retry needs no new move: the page kept both its dirty state and the position 5, so a
    // second Apply writes it.
    params->writeResult = S_OK;
    EXPECT_EQ(page->Apply(), S_OK);
    EXPECT_EQ(ReadValues(effect.Get()), (Values{5, 64}));
}

INSTANTIATE_TEST_SUITE_P(Reaches, EditingTest,
                         ::testing::Values(Reach{"ILumisect", false}, Reach{"IMediaParams", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A clean page leaves alone what the host set since the page read it.
TEST_F(SettingsPageTest, ApplyOnACleanPageWritesNothing) {
    Open(effect.Get());
    WriteValues(effect.Get(), {20, 30});
    // The page read 37 and 64 when it opened. Had Apply written those positions, the host's 20 and
    // 30 would be lost.
    EXPECT_EQ(page->Apply(), S_OK);
    EXPECT_EQ(ReadValues(effect.Get()), (Values{20, 30}));
}

TEST_F(SettingsPageTest, ApplyWritesEveryObjectAndShowsTheFirst) {
    ComPtr<IUnknown> second = MakeEffect();
    ASSERT_TRUE(second);
    WriteValues(second.Get(), {90, 90});
    IUnknown* objects[] = {effect.Get(), second.Get()};
    ASSERT_EQ(page->SetObjects(2, objects), S_OK);
    ASSERT_EQ(page->Activate(parent.Get(), &kPlace, FALSE), S_OK);
    HWND dialog = PageDialog(parent.Get());
    EXPECT_EQ(Position(Trackbar(dialog, IDC_SCALE)), 37);
    MoveTrackbar(Trackbar(dialog, IDC_INTENSITY), 50);
    EXPECT_EQ(page->Apply(), S_OK);
    EXPECT_EQ(ReadValues(effect.Get()), (Values{37, 50}));
    // Apply writes both positions to each object, not just the one that moved. The second effect's
    // scale therefore goes from 90 to 37, the value shown from the first object.
    EXPECT_EQ(ReadValues(second.Get()), (Values{37, 50}));
}

// The keys a frame hands the page: Tab walks the template's order, arrows
// move the focused trackbar, which then notifies as a drag does.
TEST_F(SettingsPageTest, KeyboardFollowsTheTemplate) {
    HWND dialog = Open(effect.Get());
    // Tab skips controls that are not visible, so the hidden page has to be shown before the keys
    // are tried.
    page->Show(SW_SHOW);
    HWND scale = Trackbar(dialog, IDC_SCALE);
    HWND intensity = Trackbar(dialog, IDC_INTENSITY);
    SetFocus(scale);
    ASSERT_EQ(GetFocus(), scale);

    // The message is built by hand and given straight to the page, as a frame does before
    // dispatching. S_OK means the page used the key; S_FALSE leaves it to the frame.
    const auto key = [&](HWND target, WPARAM vk) {
        MSG message = {target, WM_KEYDOWN, vk, 1, GetTickCount(), {}};
        return page->TranslateAccelerator(&message);
    };
    EXPECT_EQ(key(scale, VK_RIGHT), S_OK);
    EXPECT_EQ(Position(scale), 38);
    EXPECT_EQ(page->IsPageDirty(), S_OK);

    EXPECT_EQ(key(scale, VK_TAB), S_OK);
    EXPECT_EQ(GetFocus(), intensity);
    EXPECT_EQ(key(intensity, VK_TAB), S_OK);
    EXPECT_EQ(GetFocus(), scale) << "two tab stops, round again";

    MSG elsewhere = {parent.Get(), WM_KEYDOWN, VK_TAB, 1, GetTickCount(), {}};
    EXPECT_EQ(page->TranslateAccelerator(&elsewhere), S_FALSE) << "not the page's window";
    EXPECT_EQ(page->TranslateAccelerator(nullptr), E_POINTER);
}

TEST_F(SettingsPageTest, PageInfoGivesTheTitleAndTheTemplatesSize) {
    PROPPAGEINFO info;
    // Filled with a pattern so that a field the page leaves unset cannot pass for null or zero. It
    // covers cb as well, so the call has to succeed whatever cb holds on entry.
    std::memset(&info, 0xCC, sizeof info);
    ASSERT_EQ(page->GetPageInfo(&info), S_OK);
    EXPECT_EQ(info.cb, sizeof info);
    ASSERT_NE(info.pszTitle, nullptr);
    EXPECT_STREQ(info.pszTitle, L"Lumisect Settings");
    EXPECT_EQ(info.pszDocString, nullptr);
    EXPECT_EQ(info.pszHelpFile, nullptr);
    EXPECT_EQ(info.dwHelpContext, 0u);
    // The title is the caller's to free, with the COM allocator. The other two strings are null
    // and need nothing.
    CoTaskMemFree(info.pszTitle);

    // The size the dialog manager gives the template, 187 by 107 units.
    HWND dialog = Open(effect.Get());
    // The mapping depends on the dialog's font, so it needs a live dialog. The page gave its size
    // before it was activated, and the two must agree.
    RECT units = {0, 0, 187, 107};
    MapDialogRect(dialog, &units);
    EXPECT_EQ(info.size.cx, units.right);
    EXPECT_EQ(info.size.cy, units.bottom);
    EXPECT_GT(info.size.cx, 187) << "pixels, not dialog units";
    EXPECT_EQ(page->GetPageInfo(nullptr), E_POINTER);
}

// What is refused leaves the page with the objects it had.
TEST_F(SettingsPageTest, RefusesWhatIsNotTheEffect) {
    Stranger stranger;
    IUnknown* none[] = {nullptr};
    IUnknown* strangerOnly[] = {&stranger};
    // The good object comes first, so the page may already have taken a reference to it when it
    // meets the stranger. The count below shows that such a reference is given back.
    IUnknown* effectAndStranger[] = {effect.Get(), &stranger};
    const struct {
        const char* what;
        ULONG count;
        IUnknown** objects;
        HRESULT expected;
    } cases[] = {
        {"no array", 1, nullptr, E_POINTER},
        {"a null object", 1, none, E_INVALIDARG},
        {"an object without the effect's interfaces", 1, strangerOnly, E_NOINTERFACE},
        {"one of two not the effect", 2, effectAndStranger, E_NOINTERFACE},
    };
    ComPtr<IUnknown> kept = MakeEffect();
    ASSERT_TRUE(kept);
    WriteValues(kept.Get(), {11, 22});
    HWND dialog = Open(kept.Get());
    for (const auto& c : cases) {
        const ULONG before = References(effect.Get());
        EXPECT_EQ(page->SetObjects(c.count, c.objects), c.expected) << c.what;
        EXPECT_EQ(References(effect.Get()), before) << c.what << ": no reference kept";
        EXPECT_EQ(stranger.refs, 1) << c.what;
    }
    EXPECT_EQ(Position(Trackbar(dialog, IDC_SCALE)), 11);
    MoveTrackbar(Trackbar(dialog, IDC_SCALE), 12);
    EXPECT_EQ(page->Apply(), S_OK);
    EXPECT_EQ(ReadValues(kept.Get()), (Values{12, 22})) << "the earlier object is still edited";
    EXPECT_EQ(ReadValues(effect.Get()), (Values{37, 64}));
}

TEST_F(SettingsPageTest, WithoutObjectsTheTrackbarsAreDisabledAndNothingIsDirty) {
    ASSERT_EQ(page->Activate(parent.Get(), &kPlace, TRUE), S_OK);
    HWND dialog = PageDialog(parent.Get());
    ASSERT_NE(dialog, nullptr);
    EXPECT_FALSE(IsWindowEnabled(Trackbar(dialog, IDC_SCALE)));
    // Disabling a window stops mouse and keyboard input but not sent messages, so the notification
    // still reaches the page, which has to ignore it while it has no objects.
    MoveTrackbar(Trackbar(dialog, IDC_SCALE), 60);
    EXPECT_EQ(page->IsPageDirty(), S_FALSE);
    EXPECT_TRUE(site.statusChanges.empty());
    EXPECT_EQ(page->Apply(), S_OK);

    // Objects given to an active page show at once.
    IUnknown* object = effect.Get();
    ASSERT_EQ(page->SetObjects(1, &object), S_OK);
    EXPECT_TRUE(IsWindowEnabled(Trackbar(dialog, IDC_SCALE)));
    EXPECT_EQ(Position(Trackbar(dialog, IDC_SCALE)), 37);
}

// Everything the page holds goes back, and giving it back again is harmless.
TEST_F(SettingsPageTest, ReleasesTwiceOver) {
    // The baseline is taken before the page has the effect, so a return to it shows that each
    // reference the page took was released.
    const ULONG alone = References(effect.Get());
    HWND dialog = Open(effect.Get());
    EXPECT_GT(References(effect.Get()), alone);
    MoveTrackbar(Trackbar(dialog, IDC_SCALE), 70);

    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(page->Deactivate(), S_OK) << round;
        EXPECT_FALSE(IsWindow(dialog)) << round;
        EXPECT_EQ(page->SetObjects(0, nullptr), S_OK) << round;
        EXPECT_EQ(References(effect.Get()), alone) << round;
        EXPECT_EQ(page->IsPageDirty(), S_FALSE) << round;
        EXPECT_EQ(page->SetPageSite(nullptr), S_OK) << round;
        EXPECT_EQ(site.refs, 1) << round;
    }
    EXPECT_EQ(ReadValues(effect.Get()), (Values{37, 64})) << "released unapplied";
}

TEST_F(SettingsPageTest, LastReleaseOfAnActivePageLetsGoOfEverything) {
    const ULONG alone = References(effect.Get());
    HWND dialog = Open(effect.Get());
    // No Deactivate, SetObjects or SetPageSite comes first: the last release alone has to destroy
    // the dialog and drop the effect and the site. TearDown then finds no page and does nothing.
    page.Reset();
    EXPECT_FALSE(IsWindow(dialog));
    EXPECT_EQ(References(effect.Get()), alone);
    EXPECT_EQ(site.refs, 1);
}

TEST_F(SettingsPageTest, CallsOutOfTurn) {
    RecordingSite other;
    // SetUp attached a site already. A page takes another one only after the first has been
    // cleared with null, and the refused site must not be referenced.
    EXPECT_EQ(page->SetPageSite(&other), E_UNEXPECTED) << "a site is already set";
    EXPECT_EQ(other.refs, 1);

    const RECT rect = kPlace;
    // The calls are held as functions so that they run in the loop below, while the page has a
    // site but has not been activated.
    const struct {
        const char* what;
        std::function<HRESULT()> call;
        HRESULT expected;
    } inactive[] = {
        {"Show", [&] { return page->Show(SW_SHOW); }, E_UNEXPECTED},
        {"Move", [&] { return page->Move(&rect); }, E_UNEXPECTED},
        {"TranslateAccelerator",
         [&] {
             MSG message = {parent.Get(), WM_KEYDOWN, VK_TAB, 1, 0, {}};
             return page->TranslateAccelerator(&message);
         },
         S_FALSE},
        {"Activate without a rectangle", [&] { return page->Activate(parent.Get(), nullptr, 0); },
         E_POINTER},
        {"Help", [&] { return page->Help(L"C:\\"); }, E_NOTIMPL},
    };
    for (const auto& c : inactive)
        EXPECT_EQ(c.call(), c.expected) << c.what;
    // A child dialog needs a parent: refused, and the page stays inactive.
    EXPECT_TRUE(FAILED(page->Activate(nullptr, &rect, TRUE)));
    // Still the answer of an inactive page, so the failed activation left no half-made state. The
    // Open that follows has to succeed on the same page.
    EXPECT_EQ(page->Show(SW_SHOW), E_UNEXPECTED);

    Open(effect.Get());
    EXPECT_EQ(page->Activate(parent.Get(), &kPlace, TRUE), E_UNEXPECTED) << "already active";
    EXPECT_EQ(page->Move(nullptr), E_POINTER);
    EXPECT_EQ(page->Help(nullptr), E_NOTIMPL);
}

TEST(PageModule, ServesThePageClassAloneAndCountsWhatKeepsItLoaded) {
    ComPtr<IClassFactory> factory;
    EXPECT_EQ(
        PageModule().GetClassObject(ids::CLSID_Lumisect, ids::IID_IClassFactory, factory.PutVoid()),
        CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(
        PageModule().GetClassObject(ids::CLSID_LumisectPropPage, ids::IID_IClassFactory, nullptr),
        E_POINTER);
    ASSERT_EQ(PageModule().GetClassObject(ids::CLSID_LumisectPropPage, ids::IID_IClassFactory,
                                          factory.PutVoid()),
              S_OK);
    EXPECT_EQ(PageModule().CanUnloadNow(), S_FALSE) << "a class object is held";

    Stranger outer;
    ComPtr<IUnknown> object;
    // The interface asked for is IUnknown, the one an aggregating caller must request, so the
    // refusal can come only from the outer object.
    EXPECT_EQ(factory->CreateInstance(&outer, ids::IID_IUnknown, object.PutVoid()),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(factory->CreateInstance(nullptr, ids::IID_IMediaParams, object.PutVoid()),
              E_NOINTERFACE);
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IPropertyPage, object.PutVoid()), S_OK);
    ComPtr<IUnknown> page2;
    EXPECT_EQ(object->QueryInterface(IID_IPropertyPage2, page2.PutVoid()), E_NOINTERFACE);
    factory.Reset();
    EXPECT_EQ(PageModule().CanUnloadNow(), S_FALSE) << "a page lives";
    object.Reset();
    // The count is the module's own, shared by the whole program. This answer also needs the
    // refused creations above, and pages made by earlier tests, to have left nothing alive.
    EXPECT_EQ(PageModule().CanUnloadNow(), S_OK);
}

} // namespace
} // namespace lumisect::page_test

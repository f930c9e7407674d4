// Self-registration as an installer runs it: the DMO entry, the class keys of
// the module's script, the category mark and the type library, and their
// removal. The module file is the built module (or a copy of it), loaded so
// that its path and resources are the ones registered.
#include "effect/guids.h"
#include "platform/automation.h"
#include "platform/dmo_registry.h"
#include "platform/library.h"
#include "platform/text.h"
#include "server/registration.h"
#include "server/transform_view.h"
#include "support/effect_enumeration.h"
#include "support/registry_helpers.h"
#include "support/test_environment.h"
#include "support/transform_enumeration.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace lumisect {
namespace {

#if !defined(LUMISECT_MODULE_PATH)
#error "the tests need the module: LUMISECT_MODULE_PATH is not defined"
#endif

using testing::GetValue;
using testing::KeyExists;

// Registry key names match without case, so the spelling of the hex digits in these paths does not
// matter. Value texts are compared exactly, which is why ExpectRegistered repeats the library id
// in the script's own spelling.
const std::string kClassKey = "CLSID\\{CD5E2918-D0B6-4b12-9C35-CF8B64FCD137}";
const std::string kCategoryKey =
    kClassKey + "\\Implemented Categories\\{B4550858-0EF7-40C6-BA73-8DFB4B018341}";
const std::string kTypeLibKey = "TypeLib\\{6211078C-CBB9-4DE8-A20E-7633EA68E547}\\1.0";
// The library's path, under the key of the system kind it is built with.
const std::string kTypeLibPathKey = kTypeLibKey + "\\0\\" LUMISECT_TYPELIB_SYSKIND_KEY;
const std::string kDmoKey = "DirectShow\\MediaObjects\\CD5E2918-D0B6-4B12-9C35-CF8B64FCD137";

// Reads a string value below the classes root; a null name stands for the default value. An absent
// value, another type or empty data gives nullopt, which compares unequal to any expected text.
std::optional<std::string> Text(const std::string& path, const char* name = nullptr) {
    auto v = GetValue(HKEY_CLASSES_ROOT, path, name);
    if (!v || v->type != REG_SZ || v->data.empty())
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(v->data.data()));
}

// Converts to the ANSI code page so that wide results can be compared with plain literals. The
// length of -1 makes the call copy the terminator too; text and terminator must fit in the 512
// bytes.
std::string Narrow(const WCHAR* text) {
    char out[512];
    WideCharToMultiByte(CP_ACP, 0, text, -1, out, sizeof out, nullptr, nullptr);
    return out;
}

class Registration : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(_WIN32)
        // The classes root is the prefix's own, shared by every test process:
        // tests that register take turns, and leave nothing registered.
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        // FALSE creates the mutex unowned, or opens the one another process made; the wait below
        // is what takes the turn. If a process dies while holding it, Windows hands the abandoned
        // mutex to a waiter, so the others are not blocked for good.
        m_turn = CreateMutexA(nullptr, FALSE, "LumisectRegistrationTests");
        ASSERT_NE(m_turn, nullptr);
        WaitForSingleObject(m_turn, INFINITE);
#endif
        // The module handle is set after this call, by UseModule. Whatever the call does with its
        // null handle, the loaded module has the last word.
        ModuleMain(nullptr, MODULE_ATTACH, nullptr);
        UseModule(LUMISECT_MODULE_PATH);
    }
    void TearDown() override {
        // The replaced category factory and Media Foundation probe are put back first, so that the
        // unregister call below cleans up through the real ones even if a test stopped halfway.
        SetCategoryManagerFactory(nullptr);
#if defined(_WIN32)
        SetMediaFoundationProbe(nullptr);
#endif
        // Has to run while the instance handle is still set and the library loaded, since the
        // script and the type library come from the module's resources. The mutex is released
        // further down, so the next process starts with these keys gone.
        ModuleUnregisterServer();
        ModuleMain(nullptr, MODULE_DETACH, nullptr);
        Module().instance = nullptr;
        if (m_module)
            FreeLibrary(m_module);
#if defined(_WIN32)
        CoUninitialize();
        ReleaseMutex(m_turn);
        CloseHandle(m_turn);
#endif
        // The copied module can be deleted at this point because FreeLibrary has let go of it;
        // Windows refuses to delete a loaded file. Errors are ignored, as a leftover folder must
        // not fail a test.
        std::error_code ignored;
        if (!m_copyDir.empty())
            std::filesystem::remove_all(m_copyDir, ignored);
    }

    // Loads the module whose path will be registered. A test may call it again to switch files:
    // the earlier module is freed first, and m_module is null after a failed load, so TearDown has
    // nothing to free twice.
    void UseModule(const std::string& path) {
        if (m_module)
            FreeLibrary(m_module);
        m_module = LoadLibraryA(path.c_str());
        ASSERT_NE(m_module, nullptr) << path;
        Module().instance = m_module;
        char name[260];
        // m_path takes the loader's own spelling of the path, not the argument, because the tests
        // compare it character by character with what was registered.
        GetModuleFileNameA(m_module, name, sizeof name);
        m_path = name;
    }

    // A copy of the module in a new folder named `folder`; returns its path.
    std::string CopyModule(const std::string& folder) {
        // Unique per test process: the test root's last name.
        const std::string& root = testing::TestProductRoot();
        // Takes the part of the root after its last backslash: a root ending in \T12 gives
        // lumisect-reg-T12. The member is set before anything is created, so TearDown also removes
        // a half-made copy.
        m_copyDir = (std::filesystem::temp_directory_path() /
                     ("lumisect-reg-" + root.substr(root.rfind('\\') + 1)))
                        .string();
        const auto dir = std::filesystem::path(m_copyDir) / folder;
        std::filesystem::create_directories(dir);
        const auto target = dir / std::filesystem::path(LUMISECT_MODULE_FILE_NAME);
        // copy_file throws if the target already exists, so a test may copy into a given folder
        // name once.
        std::filesystem::copy_file(ModuleFileOnDisk(), target);
        return target.string();
    }

    static std::filesystem::path ModuleFileOnDisk() {
#if defined(_WIN32)
        return std::filesystem::path(LUMISECT_MODULE_PATH);
#else
        return LUMISECT_MODULE_PATH;
#endif
    }

    // Checks every place that registration writes against m_path, so UseModule must have run with
    // the file that was registered. A fatal assertion in here leaves this helper alone; the
    // calling test goes on.
    void ExpectRegistered() {
        EXPECT_EQ(Text(kClassKey), "Lumisect Class");
        EXPECT_EQ(Text(kClassKey + "\\InprocServer32"), m_path);
        EXPECT_EQ(Text(kClassKey + "\\InprocServer32", "ThreadingModel"), "Apartment");
        EXPECT_EQ(Text(kClassKey + "\\TypeLib"), "{6211078C-CBB9-4de8-A20E-7633EA68E547}");
        EXPECT_EQ(Text(kClassKey + "\\Version"), "1.0");
        EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, kCategoryKey));

        WCHAR name[80] = {};
        EXPECT_EQ(DMOGetName(ids::CLSID_Lumisect, name), S_OK);
        EXPECT_EQ(Narrow(name), "Quorvane Abstract");
        // There is room for four types each way although one is expected, so an extra registered
        // type would show up in the counts.
        DMO_PARTIAL_MEDIATYPE in[4], out[4];
        ULONG inCount = 0, outCount = 0;
        ASSERT_EQ(DMOGetTypes(ids::CLSID_Lumisect, 4, &inCount, in, 4, &outCount, out), S_OK);
        ASSERT_EQ(inCount, 1u);
        ASSERT_EQ(outCount, 1u);
        for (const auto& pair : {in[0], out[0]}) {
            EXPECT_TRUE(GuidEquals(pair.type, ids::MEDIATYPE_Video));
            EXPECT_TRUE(GuidEquals(pair.subtype, ids::MEDIASUBTYPE_YUY2));
        }
        EXPECT_TRUE(FoundByCategory());

        EXPECT_EQ(Text(kTypeLibKey), "Lumisect 1.0 Type Library");
        EXPECT_EQ(Text(kTypeLibPathKey), m_path);
        EXPECT_EQ(Text(kTypeLibKey + "\\FLAGS"), std::to_string(LibraryFlags()));
        // Keeps the trailing separator: for C:\dir\x.dll the last one is at index 6, so seven
        // characters remain, C:\dir\. This is the rule the HelpDirLength test states for the
        // module's own function.
        const std::string dir = m_path.substr(0, m_path.find_last_of("\\/:") + 1);
        EXPECT_EQ(Text(kTypeLibKey + "\\HELPDIR"), dir);
    }

    // What the compiled library says of itself (no flags of ours; the
    // type library compiler may mark it as a disk image).
    static WORD LibraryFlags() {
        BSTR path = nullptr;
        ITypeLib* library = nullptr;
        // A library that cannot be loaded gives 0xFFFF, so the FLAGS comparison fails with 65535
        // instead of the helper crashing.
        if (FAILED(LoadModuleTypeLib(&path, &library)))
            return 0xFFFF;
        TLIBATTR* attr = nullptr;
        library->GetLibAttr(&attr);
        // The flags are copied out before the attributes go back, because the structure belongs to
        // the library and may not be read after ReleaseTLibAttr.
        const WORD flags = attr ? attr->wLibFlags : 0xFFFF;
        library->ReleaseTLibAttr(attr);
        library->Release();
        SysFreeString(path);
        return flags;
    }

    static bool FoundByCategory() {
        return testing::EffectEnumerated();
    }

    HMODULE m_module = nullptr;
    std::string m_path;
    std::string m_copyDir;
#if defined(_WIN32)
    HANDLE m_turn = nullptr;
#endif
};

TEST_F(Registration, RegistersTheFourPlaces) {
    ASSERT_EQ(ModuleRegisterServer(), S_OK);
    ExpectRegistered();
    // The property page class is named by the effect but never registered.
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, "CLSID\\{C6500C31-69B0-4656-810E-BE294EDA2C42}"));
    void* out = nullptr;
    EXPECT_EQ(ModuleGetClassObject(ids::CLSID_LumisectPropPage, ids::IID_IClassFactory, &out),
              CLASS_E_CLASSNOTAVAILABLE);
}

TEST_F(Registration, SecondRunReplacesTheClassKey) {
    ASSERT_EQ(ModuleRegisterServer(), S_OK);
    // A key the module does not write. It can vanish in the second run only if the class key is
    // deleted and rebuilt.
    testing::PutDword(HKEY_CLASSES_ROOT, kClassKey + "\\Stale", "x", 1);
    ASSERT_EQ(ModuleRegisterServer(), S_OK);
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kClassKey + "\\Stale"));
    ExpectRegistered();
}

TEST_F(Registration, UnregisterRemovesEverythingAndToleratesGaps) {
    ASSERT_EQ(ModuleRegisterServer(), S_OK);
    ASSERT_EQ(ModuleUnregisterServer(), S_OK);
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kDmoKey));
    EXPECT_FALSE(FoundByCategory());
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kClassKey));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kTypeLibKey));

    // Class key, category mark and type library already gone: still S_OK.
    ASSERT_EQ(ModuleRegisterServer(), S_OK);
    // The category mark lies below the class key and goes with it. The DMO entry is then the one
    // piece left, and its removal below shows that the gaps do not cut the unregister call short.
    testing::DeleteKeyTree(HKEY_CLASSES_ROOT, kClassKey);
    testing::DeleteKeyTree(HKEY_CLASSES_ROOT, kTypeLibKey);
    EXPECT_EQ(ModuleUnregisterServer(), S_OK);
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kDmoKey));
}

TEST_F(Registration, PathWithQuoteAndPercentIsWrittenUnchanged) {
    // The quote and the percent sign both mean something in a registry script, so the path has to
    // be quoted before it is put in and must not be expanded again afterwards.
    UseModule(CopyModule("it's 100%"));
    // If the loader reported the path in another form, without these characters, the checks below
    // would prove nothing.
    ASSERT_NE(m_path.find("it's 100%"), std::string::npos) << m_path;
    ASSERT_EQ(ModuleRegisterServer(), S_OK);
    EXPECT_EQ(Text(kClassKey + "\\InprocServer32"), m_path);
    EXPECT_EQ(Text(kTypeLibPathKey), m_path);
}

// A manager whose category calls fail.
class FailingCategories final : public ICatRegister {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The count starts at zero and Release frees nothing, since the object is a global. A balanced
    // user therefore leaves refs at zero, which the test checks.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE RegisterCategories(ULONG, CATEGORYINFO*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE UnRegisterCategories(ULONG, CATID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RegisterClassImplCategories(REFCLSID, ULONG, CATID*) override {
        return E_ACCESSDENIED;
    }
    HRESULT STDMETHODCALLTYPE UnRegisterClassImplCategories(REFCLSID, ULONG, CATID*) override {
        return E_ACCESSDENIED;
    }
    HRESULT STDMETHODCALLTYPE RegisterClassReqCategories(REFCLSID, ULONG, CATID*) override {
        return E_ACCESSDENIED;
    }
    HRESULT STDMETHODCALLTYPE UnRegisterClassReqCategories(REFCLSID, ULONG, CATID*) override {
        return E_ACCESSDENIED;
    }
    ULONG refs = 0;
};
FailingCategories g_failing;

TEST_F(Registration, CategoryManagerAbsentOrFailing) {
    // The unary plus turns the lambda into a plain function pointer. A manager that is not
    // registered counts as a system without categories: registration goes on to the type library
    // and still returns S_OK.
    SetCategoryManagerFactory(+[](ICatRegister** out) {
        *out = nullptr;
        return REGDB_E_CLASSNOTREG;
    });
    EXPECT_EQ(ModuleRegisterServer(), S_OK) << "categories are skipped";
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kCategoryKey));
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, kTypeLibKey));
    ASSERT_EQ(ModuleUnregisterServer(), S_OK);

    // The factory hands out a counted reference, as COM out parameters do, so refs goes from 0 to
    // 1 here and the registration code has to bring it back to 0 even when the category call
    // fails.
    SetCategoryManagerFactory(+[](ICatRegister** out) {
        g_failing.AddRef();
        *out = &g_failing;
        return S_OK;
    });
    // The checks below fix the order of the steps: DMO entry and class keys come before the
    // category mark, the type library after it. A failure returns its code and does not roll back
    // what was written.
    EXPECT_EQ(ModuleRegisterServer(), E_ACCESSDENIED);
    EXPECT_EQ(g_failing.refs, 0u) << "the manager is released";
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, kDmoKey)) << "earlier steps stay";
    EXPECT_EQ(Text(kClassKey), "Lumisect Class");
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kTypeLibKey)) << "the type library is not reached";
    EXPECT_EQ(ModuleUnregisterServer(), S_OK) << "unregistration drops category failures";
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kClassKey));
}

TEST_F(Registration, StringTable) {
    struct Case {
        UINT id;
        const char* text;
    };
    const Case cases[] = {
        {100, "Lumisect"},
        {102, "Quorvane Abstract"},
        {103, "Description of Lumisect plugin."},
        {104, "Lumisect Plug-in Sample"},
        {105, "Help File Name"},
        {106, "Lumisect Settings"},
        {101, nullptr}, // a script, not a string
    };
    // A null text marks an id that must load as nothing. The string comes back as a BSTR that the
    // caller owns, hence the SysFreeString on the success path.
    for (const Case& c : cases) {
        BSTR s = LoadResourceString(c.id);
        if (!c.text) {
            EXPECT_EQ(s, nullptr) << c.id;
            continue;
        }
        ASSERT_NE(s, nullptr) << c.id;
        EXPECT_EQ(Narrow(s), c.text);
        SysFreeString(s);
    }
}

#if defined(_WIN32)

const std::string kTransformKey = "CLSID\\{5FCF2422-FCD1-4752-9E5B-EFC8EF0B7875}";

// Keys under HKCR\MediaFoundation whose name holds the transform's CLSID,
// however Media Foundation spells it.
int TransformKeysBelow(HKEY parent, const std::string& path) {
    // Walks the tree below the path and counts matching key names, nested matches included. A key
    // that does not exist or cannot be opened counts as zero, so the function also answers for a
    // system with no such tree.
    HKEY key;
    if (RegOpenKeyExA(parent, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return 0;
    int found = 0;
    char name[256];
    for (DWORD i = 0;; ++i) {
        // RegEnumKeyExA overwrites the size with the length of the name it found, so it is set
        // back to the full buffer on each turn; otherwise a longer name after a short one would
        // fail and end the loop early.
        DWORD size = sizeof name;
        if (RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        // The id is compared in lower case and without braces, so both spellings match. The cast
        // to unsigned char is needed because tolower is undefined for negative values.
        std::string lower = name;
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower.find("5fcf2422-fcd1-4752-9e5b-efc8ef0b7875") != std::string::npos)
            ++found;
        found += TransformKeysBelow(key, name);
    }
    RegCloseKey(key);
    return found;
}
int MediaFoundationKeys() {
    return TransformKeysBelow(HKEY_CLASSES_ROOT, "MediaFoundation");
}

using testing::TransformEnumerated;

TEST_F(Registration, TransformBesideTheDmo) {
    ASSERT_EQ(ModuleRegisterServer(), S_OK);
    ExpectRegistered();
    EXPECT_EQ(Text(kTransformKey), "Lumisect Transform Class");
    EXPECT_EQ(Text(kTransformKey + "\\InprocServer32"), m_path);
    EXPECT_EQ(Text(kTransformKey + "\\InprocServer32", "ThreadingModel"), "Both");
    EXPECT_TRUE(TransformEnumerated(nullptr));
    EXPECT_TRUE(TransformEnumerated(&MFVideoFormat_YUY2));
    // The same search with another format must miss, which shows that the type filter works and
    // that YUY2 alone was registered.
    EXPECT_FALSE(TransformEnumerated(&MFVideoFormat_NV12));
    WCHAR* name = nullptr;
    MFT_REGISTER_TYPE_INFO* in = nullptr;
    MFT_REGISTER_TYPE_INFO* out = nullptr;
    UINT32 inCount = 0, outCount = 0;
    ASSERT_EQ(MFTGetInfo(CLSID_LumisectTransform, &name, &in, &inCount, &out, &outCount, nullptr),
              S_OK);
    EXPECT_EQ(Narrow(name), "Quorvane Abstract");
    ASSERT_EQ(inCount, 1u);
    ASSERT_EQ(outCount, 1u);
    EXPECT_TRUE(GuidEquals(in[0].guidSubtype, MFVideoFormat_YUY2));
    EXPECT_TRUE(GuidEquals(out[0].guidSubtype, MFVideoFormat_YUY2));
    // MFTGetInfo allocates the name and both type arrays with the COM task allocator and leaves
    // them to the caller.
    CoTaskMemFree(name);
    CoTaskMemFree(in);
    CoTaskMemFree(out);
    // Must be above zero here, or the zero expected after unregistration would also pass for a
    // search that finds nothing at all.
    EXPECT_GT(MediaFoundationKeys(), 0);

    ASSERT_EQ(ModuleUnregisterServer(), S_OK);
    // MFTUnregister answers S_OK whatever there was: the keys tell.
    EXPECT_EQ(MediaFoundationKeys(), 0);
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kTransformKey));
    EXPECT_FALSE(TransformEnumerated(nullptr));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kClassKey));
}

const MediaFoundation* NoMediaFoundation() {
    return nullptr;
}

// Stands in for the register entry of the MediaFoundation table, so its signature and calling
// convention have to match that member exactly.
HRESULT WINAPI RefusingRegister(CLSID, GUID, LPWSTR, UINT32, UINT32, MFT_REGISTER_TYPE_INFO*,
                                UINT32, MFT_REGISTER_TYPE_INFO*, IMFAttributes*) {
    return E_ACCESSDENIED;
}

MediaFoundation g_refusing;

TEST_F(Registration, TransformWithoutMediaFoundationOrRefused) {
    SetMediaFoundationProbe(NoMediaFoundation);
    EXPECT_EQ(ModuleRegisterServer(), S_OK) << "the DMO alone";
    ExpectRegistered();
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kTransformKey));
    EXPECT_EQ(MediaFoundationKeys(), 0);
    EXPECT_EQ(ModuleUnregisterServer(), S_OK);

    SetMediaFoundationProbe(nullptr);
    ASSERT_NE(MediaFoundationApi(), nullptr);
    // A copy of the real table with one entry replaced: registering is refused while the
    // unregister call below still reaches the real functions. It is a global because the probe
    // returns its address.
    g_refusing = *MediaFoundationApi();
    g_refusing.transformRegister = RefusingRegister;
    SetMediaFoundationProbe(+[]() -> const MediaFoundation* { return &g_refusing; });
    EXPECT_EQ(ModuleRegisterServer(), E_ACCESSDENIED);
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, kDmoKey)) << "earlier steps stay";
    EXPECT_EQ(ModuleUnregisterServer(), S_OK);
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kTransformKey));
    SetMediaFoundationProbe(nullptr);
}

#endif

TEST(HelpDirLength, DirectoryPartOfAPath) {
    struct Case {
        const WCHAR* path;
        UINT length;
    };
    const Case cases[] = {
        {LSX_WIDE("C:\\x.dll"), 3},
        {LSX_WIDE("C:\\dir\\x.dll"), 7},
        {LSX_WIDE("c:/dir/x.dll"), 7},
        {LSX_WIDE("C:x.dll"), 2},
        {LSX_WIDE("x.dll"), 0},
        {LSX_WIDE(""), 0},
        {LSX_WIDE("\\\\srv\\share\\"), 12},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HelpDirLength(c.path), c.length);
}

} // namespace
} // namespace lumisect

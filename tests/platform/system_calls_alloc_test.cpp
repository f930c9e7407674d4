// The native stand-ins for the system's DMO, type library and category calls
// stand where the system's own would, between the module and a host, so no
// exception may leave them either. With a throwing allocation at every point
// of each call, the call answers a code, hands out nothing half made (the
// leak checker of the sanitizer build sees what would be), and works again
// afterwards.
#if !defined(_WIN32)
#include "platform/automation.h"
#include "platform/categories.h"
#include "platform/com_ptr.h"
#include "platform/dmo_registry.h"
#include "platform/published_ids.h"
#include "support/alloc_failure.h"
#include "support/memory_store.h"

#include <gtest/gtest.h>

#include <string>

namespace lumisect {
namespace {

#if !defined(LUMISECT_MODULE_PATH)
#error "the tests need the module: LUMISECT_MODULE_PATH is not defined"
#endif

// Ids of this test's own, so that nothing real is touched.
constexpr CLSID kObject = {
    0x5C1A7E01, 0x2B44, 0x4F0E, {0x9A, 0x61, 0x3E, 0x22, 0x7D, 0x10, 0x4C, 0x8B}};
constexpr GUID kCategory = {
    0x5C1A7E02, 0x2B44, 0x4F0E, {0x9A, 0x61, 0x3E, 0x22, 0x7D, 0x10, 0x4C, 0x8B}};
const DMO_PARTIAL_MEDIATYPE kPair = {ids::MEDIATYPE_Video, ids::MEDIASUBTYPE_YUY2};

const std::u16string& ModuleFile() {
    static const std::u16string file = [] {
        const std::string narrow = LUMISECT_MODULE_PATH;
        return std::u16string(narrow.begin(), narrow.end());
    }();
    return file;
}

HRESULT Register() {
    return DMORegister(u"Sweep", kObject, kCategory, 0, 1, &kPair, 1, &kPair);
}
void Unregister() {
    DMOUnregister(kObject, kCategory);
}

// Enumerates, with names and through a clone.
HRESULT Enumerate() {
    ComPtr<IEnumDMO> found;
    HRESULT hr = DMOEnum(kCategory, 0, 1, &kPair, 0, nullptr, found.Put());
    if (FAILED(hr))
        return hr;
    ComPtr<IEnumDMO> copy;
    if (FAILED(hr = found->Clone(copy.Put())))
        return hr;
    CLSID clsid;
    WCHAR* name = nullptr;
    DWORD fetched = 0;
    hr = copy->Next(1, &clsid, &name, &fetched);
    CoTaskMemFree(name);
    return hr;
}

HRESULT LookUp() {
    WCHAR name[80];
    DMO_PARTIAL_MEDIATYPE in, out;
    ULONG inCount = 0, outCount = 0;
    const HRESULT hr = DMOGetName(kObject, name);
    return FAILED(hr) ? hr : DMOGetTypes(kObject, 1, &inCount, &in, 1, &outCount, &out);
}

HRESULT MarkCategory(bool mark) {
    ComPtr<ICatRegister> manager;
    HRESULT hr = CoCreateInstance(ids::CLSID_StdComponentCategoriesMgr, nullptr,
                                  CLSCTX_INPROC_SERVER, ids::IID_ICatRegister, manager.PutVoid());
    if (FAILED(hr))
        return hr;
    CATID id = kCategory;
    return mark ? manager->RegisterClassImplCategories(kObject, 1, &id)
                : manager->UnRegisterClassImplCategories(kObject, 1, &id);
}

// The module's type library, read once: reading the file is slow, and the
// sweep of LoadTypeLib itself needs only a few rounds.
struct Library {
    ComPtr<ITypeLib> library;
    TypeLibAttributes attr;
};
const Library& ModuleLibrary() {
    static const Library* loaded = [] {
        auto* made = new Library;
        if (SUCCEEDED(LoadTypeLib(ModuleFile().c_str(), made->library.Put())))
            made->attr.Fetch(made->library.Get());
        return made;
    }();
    return *loaded;
}

HRESULT LoadLibraryRecord() {
    ComPtr<ITypeLib> library;
    return LoadTypeLib(ModuleFile().c_str(), library.Put());
}

HRESULT RegisterLibrary() {
    return RegisterTypeLib(ModuleLibrary().library.Get(), ModuleFile().c_str(), nullptr);
}

HRESULT UnregisterLibrary() {
    const TypeLibAttributes& attr = ModuleLibrary().attr;
    if (!attr)
        return E_FAIL;
    return UnRegisterTypeLib(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum, attr->lcid,
                             attr->syskind);
}

void Nothing() {}

// Each call swept on its own, from the state it needs, which `prepare` makes
// and `undo` takes away again without any failure armed.
TEST(NativeSystemCalls, AnswerThrowingAllocationsWithCodes) {
    struct Call {
        const char* name;
        HRESULT (*call)();
        void (*prepare)();
        void (*undo)();
    };
    const Call calls[] = {
        {"DMORegister", Register, Nothing, Unregister},
        {"DMOEnum, Clone, Next", Enumerate, [] { Register(); }, Unregister},
        {"DMOGetName, DMOGetTypes", LookUp, [] { Register(); }, Unregister},
        {"DMOUnregister", [] { return DMOUnregister(kObject, kCategory); }, [] { Register(); },
         Unregister},
        {"marking a category", [] { return MarkCategory(true); }, Nothing,
         [] { MarkCategory(false); }},
        {"unmarking a category", [] { return MarkCategory(false); }, [] { MarkCategory(true); },
         [] { MarkCategory(false); }},
        {"LoadTypeLib", LoadLibraryRecord, Nothing, Nothing},
        {"RegisterTypeLib", RegisterLibrary, Nothing, [] { UnregisterLibrary(); }},
        {"UnRegisterTypeLib", UnregisterLibrary, [] { RegisterLibrary(); },
         [] { UnregisterLibrary(); }},
    };
    const testing::StoreInMemory store;
    for (const Call& c : calls) {
        SCOPED_TRACE(c.name);
        c.prepare();
        ASSERT_EQ(c.call(), S_OK) << "without a failure";
        c.undo();
        int failures = 0;
        bool reached = true;
        for (int n = 1; reached && n < 100000; ++n) {
            c.prepare();
            HRESULT hr = S_OK;
            {
                testing::ScopedAllocationFailure fail(n, testing::Allocation::Throwing);
                EXPECT_NO_THROW(hr = c.call()) << "allocation " << n;
                reached = !testing::AllocationFailurePending();
            }
            failures += FAILED(hr);
            c.undo();
            if (HasFailure())
                return;
        }
        EXPECT_FALSE(reached) << "never ran out of allocations";
        EXPECT_GT(failures, 0) << "no allocation failed the call";
        c.prepare();
        EXPECT_EQ(c.call(), S_OK) << "after the sweep";
        c.undo();
    }
}

} // namespace
} // namespace lumisect
#endif

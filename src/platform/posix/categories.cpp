/*
 * Records in the registry which component categories a class implements or requires, and hands out
 * the object that does so. CoCreateInstance creates a CategoryManager, whose class methods pass
 * their arguments to Mark or Unmark together with the name of the subkey to use. The manager adds
 * no data of its own; the result lives entirely in the keys under the class.
 */
#include "platform/categories.h"

#include "platform/abi_edge.h"
#include "platform/com_ptr.h"
#include "platform/published_ids.h"
#include "platform/registry_tree.h"
#include "platform/text.h"

#include "platform/posix/local_object.h"

#include <new>
#include <string>

namespace {

// Gives a path such as "CLSID\{...}\Implemented Categories". The buffer fits the 38 characters of
// a braced GUID and the terminator.
std::string ClassKey(REFCLSID clsid, const char* kind) {
    char text[39];
    lumisect::GuidToString(clsid, text);
    return std::string("CLSID\\") + text + "\\" + kind;
}

// The class's category marks: one empty subkey per category under
// "Implemented Categories" or "Required Categories" of its class key.
HRESULT Mark(REFCLSID clsid, const char* kind, ULONG count, const CATID* ids) {
    // ids must hold count entries. A count of zero writes nothing and succeeds; a failed write
    // ends the loop and leaves the earlier marks in place.
    const std::string base = ClassKey(clsid, kind);
    for (ULONG i = 0; i < count; ++i) {
        char id[39];
        lumisect::GuidToString(ids[i], id);
        if (lumisect::WriteKey(HKEY_CLASSES_ROOT, (base + "\\" + id).c_str(), nullptr) !=
            ERROR_SUCCESS)
            return E_FAIL;
    }
    return S_OK;
}

// Unlike Mark, this goes on after a failure, so one key that cannot be deleted does not keep the
// others. The failure is still reported at the end.
HRESULT Unmark(REFCLSID clsid, const char* kind, ULONG count, const CATID* ids) {
    const std::string base = ClassKey(clsid, kind);
    HRESULT hr = S_OK;
    for (ULONG i = 0; i < count; ++i) {
        char id[39];
        lumisect::GuidToString(ids[i], id);
        if (lumisect::DeleteKeyTree(HKEY_CLASSES_ROOT, (base + "\\" + id).c_str()) != ERROR_SUCCESS)
            hr = E_FAIL;
    }
    // The parent key goes with its last category, but stays while categories outside this call are
    // still marked.
    lumisect::DeleteKeyIfEmpty(HKEY_CLASSES_ROOT, base.c_str());
    return hr;
}

// Stateless, so each call stands alone and the order of calls matters only through the registry.
class CategoryManager final : public lumisect::platform::LocalObject<ICatRegister> {
public:
    CategoryManager() : LocalObject(&lumisect::ids::IID_ICatRegister, 1) {}

    // Describing categories themselves is not offered.
    HRESULT STDMETHODCALLTYPE RegisterCategories(ULONG, CATEGORYINFO*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE UnRegisterCategories(ULONG, CATID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RegisterClassImplCategories(REFCLSID clsid, ULONG count,
                                                          CATID ids[]) override {
        return lumisect::ResultFromException(
            [&] { return Mark(clsid, "Implemented Categories", count, ids); });
    }
    HRESULT STDMETHODCALLTYPE UnRegisterClassImplCategories(REFCLSID clsid, ULONG count,
                                                            CATID ids[]) override {
        return lumisect::ResultFromException(
            [&] { return Unmark(clsid, "Implemented Categories", count, ids); });
    }
    HRESULT STDMETHODCALLTYPE RegisterClassReqCategories(REFCLSID clsid, ULONG count,
                                                         CATID ids[]) override {
        return lumisect::ResultFromException(
            [&] { return Mark(clsid, "Required Categories", count, ids); });
    }
    HRESULT STDMETHODCALLTYPE UnRegisterClassReqCategories(REFCLSID clsid, ULONG count,
                                                           CATID ids[]) override {
        return lumisect::ResultFromException(
            [&] { return Unmark(clsid, "Required Categories", count, ids); });
    }

private:
    ~CategoryManager() = default;
};

} // namespace

// Only the component category manager can be created this way natively.
extern "C" HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD, REFIID riid,
                                    void** ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (!(clsid == lumisect::ids::CLSID_StdComponentCategoriesMgr))
        return REGDB_E_CLASSNOTREG;
    if (outer)
        return CLASS_E_NOAGGREGATION;
    // The holder keeps the object alive during QueryInterface, which gives the caller a reference
    // of its own. If riid is not supported, the object goes away with the holder.
    const lumisect::ComPtr<CategoryManager> manager(new (std::nothrow) CategoryManager());
    if (!manager)
        return E_OUTOFMEMORY;
    return manager->QueryInterface(riid, ppv);
}

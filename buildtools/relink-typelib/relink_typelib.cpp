// Rewrites a compiled type library so that every reference to an interface
// that an imported library also defines (same GUID) points into that library,
// and the local copy of the interface is dropped. The IDL compiler keeps a
// local copy of any interface a coclass names, even one taken from an
// imported library; this program writes the library again through the
// system's own type library writer without those copies.
//   relink_typelib.exe <input.tlb> <output.tlb>
// Only interfaces and coclasses are copied: anything else is refused. The
// input's system kind must be that of this program (SYS_WIN32 or SYS_WIN64).
#include "platform/com_ptr.h"

#include <windows.h>

#include <oleauto.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

using lumisect::ComPtr;

#if defined(_WIN64)
constexpr SYSKIND kSysKind = SYS_WIN64;
#else
constexpr SYSKIND kSysKind = SYS_WIN32;
#endif

// A block a type library object lends out (attributes, a function
// description), given back to it through `Give` when the holder goes. The
// object must outlive the holder.
template <typename Owner, typename T, auto Give> class Lent {
public:
    Lent() = default;
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;
    ~Lent() {
        if (m_item)
            (m_owner->*Give)(m_item);
    }

    // For the owner's call that lends the block.
    T** Put(Owner* owner) {
        m_owner = owner;
        return &m_item;
    }
    T* Get() const { return m_item; }
    T* operator->() const { return m_item; }
    T& operator*() const { return *m_item; }

private:
    Owner* m_owner = nullptr;
    T* m_item = nullptr;
};

using TypeAttr = Lent<ITypeInfo, TYPEATTR, &ITypeInfo::ReleaseTypeAttr>;
using LibAttr = Lent<ITypeLib, TLIBATTR, &ITypeLib::ReleaseTLibAttr>;
using FuncDesc = Lent<ITypeInfo, FUNCDESC, &ITypeInfo::ReleaseFuncDesc>;

// System strings, freed when the holder goes; a null one is empty.
class Bstrs {
public:
    explicit Bstrs(std::size_t count = 1) : m_items(count, nullptr) {}
    Bstrs(const Bstrs&) = delete;
    Bstrs& operator=(const Bstrs&) = delete;
    ~Bstrs() {
        for (BSTR s : m_items)
            SysFreeString(s);
    }
    BSTR* Put(std::size_t i = 0) { return &m_items[i]; }
    BSTR Get(std::size_t i = 0) const { return m_items[i]; }
    BSTR* Data() { return m_items.data(); }
    std::size_t Size() const { return m_items.size(); }

private:
    std::vector<BSTR> m_items;
};

// COM on this thread for as long as it lives.
class Apartment {
public:
    Apartment() : m_hr(CoInitialize(nullptr)) {}
    Apartment(const Apartment&) = delete;
    Apartment& operator=(const Apartment&) = delete;
    ~Apartment() {
        if (SUCCEEDED(m_hr))
            CoUninitialize();
    }
    HRESULT Result() const { return m_hr; }

private:
    HRESULT m_hr;
};

std::wstring Widen(const char* text) {
    const int size = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    std::wstring wide(size > 0 ? size : 1, L'\0');
    MultiByteToWideChar(CP_ACP, 0, text, -1, wide.data(), size);
    wide.resize(wide.size() - 1);
    return wide;
}

bool Fail(const char* what, HRESULT hr) {
    std::fprintf(stderr, "relink_typelib: %s failed (0x%08lx)\n", what,
                 static_cast<unsigned long>(hr));
    return false;
}

bool SameLibrary(ITypeLib* a, ITypeLib* b) {
    LibAttr left, right;
    return SUCCEEDED(a->GetLibAttr(left.Put(a))) && SUCCEEDED(b->GetLibAttr(right.Put(b))) &&
           IsEqualGUID(left->guid, right->guid);
}

// Types that reach other type descriptions by handle would need remapping.
bool PlainType(const TYPEDESC& type) {
    if (type.vt == VT_USERDEFINED || type.vt == VT_CARRAY)
        return false;
    if (type.vt == VT_PTR || type.vt == VT_SAFEARRAY)
        return PlainType(*type.lptdesc);
    return true;
}

class Relinker {
public:
    bool Run(const std::wstring& input, const std::wstring& output);

private:
    bool CollectImports();
    ComPtr<ITypeInfo> ImportedTwin(ITypeInfo* local);
    bool CopyLibraryAttributes();
    bool CreateEntries();
    bool CopyImplTypes(UINT source, ITypeInfo* from, ICreateTypeInfo* to);
    bool CopyFunctions(ITypeInfo* from, ICreateTypeInfo* to, const TYPEATTR& attr);
    ComPtr<ITypeInfo> Target(ITypeInfo* referenced);

    // Released in the reverse order: the new entries first, the source last.
    ComPtr<ITypeLib> m_source;
    ComPtr<ICreateTypeLib2> m_output;
    std::vector<ComPtr<ITypeLib>> m_imported;
    // Per source entry: the imported interface that replaces it, or null.
    std::vector<ComPtr<ITypeInfo>> m_replacement;
    // Per source entry: the new entry, or null where it was replaced.
    std::vector<ComPtr<ICreateTypeInfo>> m_created;
};

bool Relinker::Run(const std::wstring& input, const std::wstring& output) {
    HRESULT hr = LoadTypeLibEx(input.c_str(), REGKIND_NONE, m_source.Put());
    if (FAILED(hr))
        return Fail("loading the input", hr);
    // The writer lays out slots for the process it runs in, so the output
    // takes this program's system kind, and an input of the other kind would
    // come out with slots that do not match its mark.
    {
        LibAttr attr;
        hr = m_source->GetLibAttr(attr.Put(m_source.Get()));
        if (FAILED(hr))
            return Fail("GetLibAttr", hr);
        if (attr->syskind != kSysKind)
            return Fail("matching the input's system kind to this program's", E_INVALIDARG);
    }
    hr = CreateTypeLib2(kSysKind, output.c_str(), m_output.Put());
    if (FAILED(hr))
        return Fail("CreateTypeLib2", hr);
    if (!CollectImports() || !CopyLibraryAttributes() || !CreateEntries())
        return false;
    hr = m_output->SaveAllChanges();
    return SUCCEEDED(hr) || Fail("SaveAllChanges", hr);
}

// The libraries the source already refers to, found through its references.
bool Relinker::CollectImports() {
    const UINT count = m_source->GetTypeInfoCount();
    for (UINT i = 0; i < count; ++i) {
        ComPtr<ITypeInfo> info;
        if (FAILED(m_source->GetTypeInfo(i, info.Put())))
            return Fail("GetTypeInfo", E_FAIL);
        TypeAttr attr;
        if (FAILED(info->GetTypeAttr(attr.Put(info.Get()))))
            continue;
        for (UINT j = 0; j < attr->cImplTypes; ++j) {
            HREFTYPE ref = 0;
            ComPtr<ITypeInfo> referenced;
            if (FAILED(info->GetRefTypeOfImplType(j, &ref)) ||
                FAILED(info->GetRefTypeInfo(ref, referenced.Put())))
                continue;
            ComPtr<ITypeLib> library;
            UINT index = 0;
            if (FAILED(referenced->GetContainingTypeLib(library.Put(), &index)))
                continue;
            bool known = SameLibrary(library.Get(), m_source.Get());
            for (const ComPtr<ITypeLib>& seen : m_imported)
                known = known || SameLibrary(library.Get(), seen.Get());
            if (!known)
                m_imported.push_back(std::move(library));
        }
    }
    return true;
}

// An interface is a twin of an imported one when it has the same GUID. The
// IDL compiler gives its local copy of an imported interface a null GUID (the
// import holds the real one), so such a copy is matched by name instead.
ComPtr<ITypeInfo> Relinker::ImportedTwin(ITypeInfo* local) {
    GUID guid = GUID_NULL;
    {
        TypeAttr attr;
        if (FAILED(local->GetTypeAttr(attr.Put(local))) || attr->typekind != TKIND_INTERFACE)
            return {};
        guid = attr->guid;
    }
    Bstrs name;
    if (FAILED(local->GetDocumentation(MEMBERID_NIL, name.Put(), nullptr, nullptr, nullptr)))
        return {};
    for (const ComPtr<ITypeLib>& library : m_imported) {
        ComPtr<ITypeInfo> twin;
        if (!IsEqualGUID(guid, GUID_NULL)) {
            if (FAILED(library->GetTypeInfoOfGuid(guid, twin.Put())))
                twin.Reset();
        } else {
            // FindName writes as many entries as `found` allows: one.
            MEMBERID member = 0;
            USHORT found = 1;
            const HRESULT hr = library->FindName(name.Get(), 0, twin.Put(), &member, &found);
            if (FAILED(hr) || found != 1)
                (void)twin.Detach(); // what it left there is no reference of ours
            else if (member != MEMBERID_NIL)
                twin.Reset();
        }
        if (!twin)
            continue;
        TypeAttr twinAttr;
        if (SUCCEEDED(twin->GetTypeAttr(twinAttr.Put(twin.Get()))) &&
            twinAttr->typekind == TKIND_INTERFACE)
            return twin;
    }
    return {};
}

bool Relinker::CopyLibraryAttributes() {
    HRESULT hr = S_OK;
    {
        LibAttr attr;
        hr = m_source->GetLibAttr(attr.Put(m_source.Get()));
        if (FAILED(hr))
            return Fail("GetLibAttr", hr);
        // The disk-image flag describes how the library was loaded, not the library.
        const WORD flags = attr->wLibFlags & ~LIBFLAG_FHASDISKIMAGE;
        hr = m_output->SetGuid(attr->guid);
        if (SUCCEEDED(hr))
            hr = m_output->SetLcid(attr->lcid);
        if (SUCCEEDED(hr))
            hr = m_output->SetVersion(attr->wMajorVerNum, attr->wMinorVerNum);
        if (SUCCEEDED(hr))
            hr = m_output->SetLibFlags(flags);
        if (FAILED(hr))
            return Fail("library attributes", hr);
    }

    Bstrs text(3); // name, documentation, help file
    DWORD helpContext = 0;
    hr = m_source->GetDocumentation(-1, text.Put(0), text.Put(1), &helpContext, text.Put(2));
    if (SUCCEEDED(hr))
        hr = m_output->SetName(text.Get(0));
    if (SUCCEEDED(hr) && text.Get(1))
        hr = m_output->SetDocString(text.Get(1));
    if (SUCCEEDED(hr) && text.Get(2))
        hr = m_output->SetHelpFileName(text.Get(2));
    if (SUCCEEDED(hr) && helpContext)
        hr = m_output->SetHelpContext(helpContext);
    return SUCCEEDED(hr) || Fail("library documentation", hr);
}

bool Relinker::CreateEntries() {
    const UINT count = m_source->GetTypeInfoCount();
    std::vector<ComPtr<ITypeInfo>> sources(count);
    m_replacement.clear();
    m_replacement.resize(count);
    m_created.clear();
    m_created.resize(count);
    bool ok = true;
    // First every entry with its attributes, so that references between
    // entries can be made in any order afterwards.
    for (UINT i = 0; ok && i < count; ++i) {
        HRESULT hr = m_source->GetTypeInfo(i, sources[i].Put());
        if (FAILED(hr)) {
            ok = Fail("GetTypeInfo", hr);
            break;
        }
        m_replacement[i] = ImportedTwin(sources[i].Get());
        if (m_replacement[i])
            continue;
        TypeAttr attr;
        Bstrs text(2); // name, documentation
        DWORD helpContext = 0;
        hr = sources[i]->GetTypeAttr(attr.Put(sources[i].Get()));
        if (SUCCEEDED(hr) && attr->typekind != TKIND_INTERFACE && attr->typekind != TKIND_COCLASS)
            hr = E_NOTIMPL;
        if (SUCCEEDED(hr))
            hr = m_source->GetDocumentation(i, text.Put(0), text.Put(1), &helpContext, nullptr);
        if (SUCCEEDED(hr))
            hr = m_output->CreateTypeInfo(text.Get(0), attr->typekind, m_created[i].Put());
        ICreateTypeInfo* entry = m_created[i].Get();
        if (SUCCEEDED(hr))
            hr = entry->SetGuid(attr->guid);
        if (SUCCEEDED(hr))
            hr = entry->SetTypeFlags(attr->wTypeFlags);
        if (SUCCEEDED(hr))
            hr = entry->SetVersion(attr->wMajorVerNum, attr->wMinorVerNum);
        if (SUCCEEDED(hr) && text.Get(1))
            hr = entry->SetDocString(text.Get(1));
        if (SUCCEEDED(hr) && helpContext)
            hr = entry->SetHelpContext(helpContext);
        if (SUCCEEDED(hr))
            hr = entry->SetAlignment(attr->cbAlignment);
        ok = SUCCEEDED(hr) || Fail("creating an entry", hr);
    }
    for (UINT i = 0; ok && i < count; ++i) {
        if (!m_created[i])
            continue;
        TypeAttr attr;
        const HRESULT hr = sources[i]->GetTypeAttr(attr.Put(sources[i].Get()));
        ok = SUCCEEDED(hr) ? CopyImplTypes(i, sources[i].Get(), m_created[i].Get()) &&
                                 CopyFunctions(sources[i].Get(), m_created[i].Get(), *attr)
                           : Fail("GetTypeAttr", hr);
        if (ok) {
            const HRESULT laid = m_created[i]->LayOut();
            ok = SUCCEEDED(laid) || Fail("LayOut", laid);
        }
    }
    return ok;
}

// The entry a reference should reach in the new library: an imported entry
// stays as it is, a local one becomes its new copy or its imported twin.
ComPtr<ITypeInfo> Relinker::Target(ITypeInfo* referenced) {
    ComPtr<ITypeLib> library;
    UINT index = 0;
    if (FAILED(referenced->GetContainingTypeLib(library.Put(), &index)))
        return {};
    // Each branch takes a reference of its own through QueryInterface.
    ComPtr<ITypeInfo> target;
    if (!SameLibrary(library.Get(), m_source.Get()))
        target.QueryFrom(referenced, IID_ITypeInfo);
    else if (index >= m_created.size())
        return {};
    else if (m_replacement[index])
        target.QueryFrom(m_replacement[index].Get(), IID_ITypeInfo);
    else
        target.QueryFrom(m_created[index].Get(), IID_ITypeInfo);
    return target;
}

bool Relinker::CopyImplTypes(UINT source, ITypeInfo* from, ICreateTypeInfo* to) {
    UINT count = 0;
    HRESULT hr = S_OK;
    {
        TypeAttr attr;
        hr = from->GetTypeAttr(attr.Put(from));
        if (SUCCEEDED(hr))
            count = attr->cImplTypes;
    }
    for (UINT j = 0; SUCCEEDED(hr) && j < count; ++j) {
        HREFTYPE ref = 0;
        ComPtr<ITypeInfo> referenced;
        ComPtr<ITypeInfo> target;
        INT implFlags = 0;
        hr = from->GetRefTypeOfImplType(j, &ref);
        if (SUCCEEDED(hr))
            hr = from->GetRefTypeInfo(ref, referenced.Put());
        if (SUCCEEDED(hr))
            hr = from->GetImplTypeFlags(j, &implFlags);
        if (SUCCEEDED(hr)) {
            target = Target(referenced.Get());
            hr = target ? S_OK : E_FAIL;
        }
        HREFTYPE newRef = 0;
        if (SUCCEEDED(hr))
            hr = to->AddRefTypeInfo(target.Get(), &newRef);
        if (SUCCEEDED(hr))
            hr = to->AddImplType(j, newRef);
        if (SUCCEEDED(hr) && implFlags)
            hr = to->SetImplTypeFlags(j, implFlags);
    }
    if (FAILED(hr)) {
        std::fprintf(stderr, "relink_typelib: entry %u: ", source);
        return Fail("copying its interfaces", hr);
    }
    return true;
}

bool Relinker::CopyFunctions(ITypeInfo* from, ICreateTypeInfo* to, const TYPEATTR& attr) {
    if (attr.cVars)
        return Fail("copying variables", E_NOTIMPL);
    HRESULT hr = S_OK;
    for (UINT j = 0; SUCCEEDED(hr) && j < attr.cFuncs; ++j) {
        FuncDesc func;
        hr = from->GetFuncDesc(j, func.Put(from));
        if (FAILED(hr))
            break;
        bool plain = PlainType(func->elemdescFunc.tdesc);
        for (SHORT k = 0; k < func->cParams; ++k)
            plain = plain && PlainType(func->lprgelemdescParam[k].tdesc);
        if (!plain)
            hr = E_NOTIMPL;
        if (SUCCEEDED(hr))
            hr = to->AddFuncDesc(j, func.Get());
        // Names and documentation are looked up by member id, which a property's
        // get and put share. The value a put receives has no name of its own.
        Bstrs names(func->cParams + 1);
        UINT got = 0;
        if (SUCCEEDED(hr))
            hr = from->GetNames(func->memid, names.Data(), static_cast<UINT>(names.Size()), &got);
        if (SUCCEEDED(hr)) {
            UINT wanted = func->cParams + 1;
            if (func->invkind & (INVOKE_PROPERTYPUT | INVOKE_PROPERTYPUTREF))
                wanted = func->cParams;
            if (got > wanted)
                got = wanted;
            hr = to->SetFuncAndParamNames(j, names.Data(), got);
        }
        Bstrs doc;
        DWORD helpContext = 0;
        if (SUCCEEDED(hr))
            hr = from->GetDocumentation(func->memid, nullptr, doc.Put(), &helpContext, nullptr);
        if (SUCCEEDED(hr) && doc.Get())
            hr = to->SetFuncDocString(j, doc.Get());
        if (SUCCEEDED(hr) && helpContext)
            hr = to->SetFuncHelpContext(j, helpContext);
    }
    return SUCCEEDED(hr) || Fail("copying functions", hr);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: relink_typelib <input.tlb> <output.tlb>\n");
        return 2;
    }
    // Declared first, so that COM outlives everything the relinker holds.
    const Apartment com;
    if (FAILED(com.Result())) {
        Fail("CoInitialize", com.Result());
        return 1;
    }
    Relinker relinker;
    return relinker.Run(Widen(argv[1]), Widen(argv[2])) ? 0 : 1;
}

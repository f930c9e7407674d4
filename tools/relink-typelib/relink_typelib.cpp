// Rewrites a compiled type library so that every reference to an interface
// that an imported library also defines (same GUID) points into that library,
// and the local copy of the interface is dropped. The IDL compiler keeps a
// local copy of any interface a coclass names, even one taken from an
// imported library; this program writes the library again through the
// system's own type library writer without those copies.
//   relink_typelib.exe <input.tlb> <output.tlb>
// Only interfaces and coclasses are copied: anything else is refused. The
// input's system kind must be that of this program (SYS_WIN32 or SYS_WIN64).
#include <windows.h>

#include <oleauto.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

#if defined(_WIN64)
constexpr SYSKIND kSysKind = SYS_WIN64;
#else
constexpr SYSKIND kSysKind = SYS_WIN32;
#endif

template <typename T> void ReleaseAll(std::vector<T*>& items) {
    for (T* item : items)
        if (item)
            item->Release();
    items.clear();
}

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
    TLIBATTR* left = nullptr;
    TLIBATTR* right = nullptr;
    bool same = false;
    if (SUCCEEDED(a->GetLibAttr(&left)) && SUCCEEDED(b->GetLibAttr(&right)))
        same = IsEqualGUID(left->guid, right->guid);
    if (left)
        a->ReleaseTLibAttr(left);
    if (right)
        b->ReleaseTLibAttr(right);
    return same;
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
    ~Relinker() {
        ReleaseAll(m_created);
        ReleaseAll(m_replacement);
        ReleaseAll(m_imported);
        if (m_output)
            m_output->Release();
        if (m_source)
            m_source->Release();
    }

    bool Run(const std::wstring& input, const std::wstring& output);

private:
    bool CollectImports();
    ITypeInfo* ImportedTwin(ITypeInfo* local);
    bool CopyLibraryAttributes();
    bool CreateEntries();
    bool CopyImplTypes(UINT source, ITypeInfo* from, ICreateTypeInfo* to);
    bool CopyFunctions(ITypeInfo* from, ICreateTypeInfo* to, const TYPEATTR& attr);
    ITypeInfo* Target(ITypeInfo* referenced);

    ITypeLib* m_source = nullptr;
    ICreateTypeLib2* m_output = nullptr;
    std::vector<ITypeLib*> m_imported;
    // Per source entry: the imported interface that replaces it, or null.
    std::vector<ITypeInfo*> m_replacement;
    // Per source entry: the new entry, or null where it was replaced.
    std::vector<ICreateTypeInfo*> m_created;
};

bool Relinker::Run(const std::wstring& input, const std::wstring& output) {
    HRESULT hr = LoadTypeLibEx(input.c_str(), REGKIND_NONE, &m_source);
    if (FAILED(hr))
        return Fail("loading the input", hr);
    // The writer lays out slots for the process it runs in, so the output
    // takes this program's system kind, and an input of the other kind would
    // come out with slots that do not match its mark.
    TLIBATTR* attr = nullptr;
    hr = m_source->GetLibAttr(&attr);
    if (FAILED(hr))
        return Fail("GetLibAttr", hr);
    const bool sameKind = attr->syskind == kSysKind;
    m_source->ReleaseTLibAttr(attr);
    if (!sameKind)
        return Fail("matching the input's system kind to this program's", E_INVALIDARG);
    hr = CreateTypeLib2(kSysKind, output.c_str(), &m_output);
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
        ITypeInfo* info = nullptr;
        if (FAILED(m_source->GetTypeInfo(i, &info)))
            return Fail("GetTypeInfo", E_FAIL);
        TYPEATTR* attr = nullptr;
        if (SUCCEEDED(info->GetTypeAttr(&attr))) {
            for (UINT j = 0; j < attr->cImplTypes; ++j) {
                HREFTYPE ref = 0;
                ITypeInfo* referenced = nullptr;
                if (FAILED(info->GetRefTypeOfImplType(j, &ref)) ||
                    FAILED(info->GetRefTypeInfo(ref, &referenced)))
                    continue;
                ITypeLib* library = nullptr;
                UINT index = 0;
                if (SUCCEEDED(referenced->GetContainingTypeLib(&library, &index))) {
                    bool known = SameLibrary(library, m_source);
                    for (ITypeLib* seen : m_imported)
                        known = known || SameLibrary(library, seen);
                    if (known)
                        library->Release();
                    else
                        m_imported.push_back(library);
                }
                referenced->Release();
            }
            info->ReleaseTypeAttr(attr);
        }
        info->Release();
    }
    return true;
}

// An interface is a twin of an imported one when it has the same GUID. The
// IDL compiler gives its local copy of an imported interface a null GUID (the
// import holds the real one), so such a copy is matched by name instead.
ITypeInfo* Relinker::ImportedTwin(ITypeInfo* local) {
    TYPEATTR* attr = nullptr;
    if (FAILED(local->GetTypeAttr(&attr)))
        return nullptr;
    const bool isInterface = attr->typekind == TKIND_INTERFACE;
    const GUID guid = attr->guid;
    local->ReleaseTypeAttr(attr);
    if (!isInterface)
        return nullptr;
    BSTR name = nullptr;
    if (FAILED(local->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr)))
        return nullptr;
    ITypeInfo* twin = nullptr;
    for (ITypeLib* library : m_imported) {
        if (!IsEqualGUID(guid, GUID_NULL)) {
            library->GetTypeInfoOfGuid(guid, &twin);
        } else {
            MEMBERID member = 0;
            USHORT found = 1;
            if (FAILED(library->FindName(name, 0, &twin, &member, &found)) || found != 1 ||
                member != MEMBERID_NIL)
                twin = nullptr;
        }
        TYPEATTR* twinAttr = nullptr;
        if (twin && SUCCEEDED(twin->GetTypeAttr(&twinAttr))) {
            const bool same = twinAttr->typekind == TKIND_INTERFACE;
            twin->ReleaseTypeAttr(twinAttr);
            if (same)
                break;
        }
        if (twin)
            twin->Release();
        twin = nullptr;
    }
    SysFreeString(name);
    return twin;
}

bool Relinker::CopyLibraryAttributes() {
    TLIBATTR* attr = nullptr;
    HRESULT hr = m_source->GetLibAttr(&attr);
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
    m_source->ReleaseTLibAttr(attr);
    if (FAILED(hr))
        return Fail("library attributes", hr);

    BSTR name = nullptr, doc = nullptr, helpFile = nullptr;
    DWORD helpContext = 0;
    hr = m_source->GetDocumentation(-1, &name, &doc, &helpContext, &helpFile);
    if (SUCCEEDED(hr))
        hr = m_output->SetName(name);
    if (SUCCEEDED(hr) && doc)
        hr = m_output->SetDocString(doc);
    if (SUCCEEDED(hr) && helpFile)
        hr = m_output->SetHelpFileName(helpFile);
    if (SUCCEEDED(hr) && helpContext)
        hr = m_output->SetHelpContext(helpContext);
    SysFreeString(name);
    SysFreeString(doc);
    SysFreeString(helpFile);
    return SUCCEEDED(hr) || Fail("library documentation", hr);
}

bool Relinker::CreateEntries() {
    const UINT count = m_source->GetTypeInfoCount();
    std::vector<ITypeInfo*> sources(count, nullptr);
    m_replacement.assign(count, nullptr);
    m_created.assign(count, nullptr);
    bool ok = true;
    // First every entry with its attributes, so that references between
    // entries can be made in any order afterwards.
    for (UINT i = 0; ok && i < count; ++i) {
        HRESULT hr = m_source->GetTypeInfo(i, &sources[i]);
        if (FAILED(hr)) {
            ok = Fail("GetTypeInfo", hr);
            break;
        }
        m_replacement[i] = ImportedTwin(sources[i]);
        if (m_replacement[i])
            continue;
        TYPEATTR* attr = nullptr;
        BSTR name = nullptr, doc = nullptr;
        DWORD helpContext = 0;
        hr = sources[i]->GetTypeAttr(&attr);
        if (SUCCEEDED(hr) && attr->typekind != TKIND_INTERFACE && attr->typekind != TKIND_COCLASS)
            hr = E_NOTIMPL;
        if (SUCCEEDED(hr))
            hr = m_source->GetDocumentation(i, &name, &doc, &helpContext, nullptr);
        if (SUCCEEDED(hr))
            hr = m_output->CreateTypeInfo(name, attr->typekind, &m_created[i]);
        ICreateTypeInfo* entry = m_created[i];
        if (SUCCEEDED(hr))
            hr = entry->SetGuid(attr->guid);
        if (SUCCEEDED(hr))
            hr = entry->SetTypeFlags(attr->wTypeFlags);
        if (SUCCEEDED(hr))
            hr = entry->SetVersion(attr->wMajorVerNum, attr->wMinorVerNum);
        if (SUCCEEDED(hr) && doc)
            hr = entry->SetDocString(doc);
        if (SUCCEEDED(hr) && helpContext)
            hr = entry->SetHelpContext(helpContext);
        if (SUCCEEDED(hr))
            hr = entry->SetAlignment(attr->cbAlignment);
        if (attr)
            sources[i]->ReleaseTypeAttr(attr);
        SysFreeString(name);
        SysFreeString(doc);
        ok = SUCCEEDED(hr) || Fail("creating an entry", hr);
    }
    for (UINT i = 0; ok && i < count; ++i) {
        if (!m_created[i])
            continue;
        TYPEATTR* attr = nullptr;
        const HRESULT hr = sources[i]->GetTypeAttr(&attr);
        ok = SUCCEEDED(hr) ? CopyImplTypes(i, sources[i], m_created[i]) &&
                                 CopyFunctions(sources[i], m_created[i], *attr)
                           : Fail("GetTypeAttr", hr);
        if (attr)
            sources[i]->ReleaseTypeAttr(attr);
        if (ok) {
            const HRESULT laid = m_created[i]->LayOut();
            ok = SUCCEEDED(laid) || Fail("LayOut", laid);
        }
    }
    ReleaseAll(sources);
    return ok;
}

// The entry a reference should reach in the new library: an imported entry
// stays as it is, a local one becomes its new copy or its imported twin.
ITypeInfo* Relinker::Target(ITypeInfo* referenced) {
    ITypeLib* library = nullptr;
    UINT index = 0;
    if (FAILED(referenced->GetContainingTypeLib(&library, &index)))
        return nullptr;
    const bool local = SameLibrary(library, m_source);
    library->Release();
    if (!local) {
        referenced->AddRef();
        return referenced;
    }
    if (index >= m_created.size())
        return nullptr;
    ITypeInfo* target = nullptr;
    if (m_replacement[index]) {
        target = m_replacement[index];
        target->AddRef();
    } else if (m_created[index]) {
        m_created[index]->QueryInterface(IID_ITypeInfo, reinterpret_cast<void**>(&target));
    }
    return target;
}

bool Relinker::CopyImplTypes(UINT source, ITypeInfo* from, ICreateTypeInfo* to) {
    TYPEATTR* attr = nullptr;
    HRESULT hr = from->GetTypeAttr(&attr);
    const UINT count = SUCCEEDED(hr) ? attr->cImplTypes : 0;
    if (attr)
        from->ReleaseTypeAttr(attr);
    for (UINT j = 0; SUCCEEDED(hr) && j < count; ++j) {
        HREFTYPE ref = 0;
        ITypeInfo* referenced = nullptr;
        ITypeInfo* target = nullptr;
        INT implFlags = 0;
        hr = from->GetRefTypeOfImplType(j, &ref);
        if (SUCCEEDED(hr))
            hr = from->GetRefTypeInfo(ref, &referenced);
        if (SUCCEEDED(hr))
            hr = from->GetImplTypeFlags(j, &implFlags);
        if (SUCCEEDED(hr)) {
            target = Target(referenced);
            hr = target ? S_OK : E_FAIL;
        }
        HREFTYPE newRef = 0;
        if (SUCCEEDED(hr))
            hr = to->AddRefTypeInfo(target, &newRef);
        if (SUCCEEDED(hr))
            hr = to->AddImplType(j, newRef);
        if (SUCCEEDED(hr) && implFlags)
            hr = to->SetImplTypeFlags(j, implFlags);
        if (target)
            target->Release();
        if (referenced)
            referenced->Release();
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
        FUNCDESC* func = nullptr;
        hr = from->GetFuncDesc(j, &func);
        if (FAILED(hr))
            break;
        bool plain = PlainType(func->elemdescFunc.tdesc);
        for (SHORT k = 0; k < func->cParams; ++k)
            plain = plain && PlainType(func->lprgelemdescParam[k].tdesc);
        if (!plain)
            hr = E_NOTIMPL;
        if (SUCCEEDED(hr))
            hr = to->AddFuncDesc(j, func);
        // Names and documentation are looked up by member id, which a property's
        // get and put share. The value a put receives has no name of its own.
        std::vector<BSTR> names(func->cParams + 1, nullptr);
        UINT got = 0;
        if (SUCCEEDED(hr))
            hr = from->GetNames(func->memid, names.data(), static_cast<UINT>(names.size()), &got);
        if (SUCCEEDED(hr)) {
            UINT wanted = func->cParams + 1;
            if (func->invkind & (INVOKE_PROPERTYPUT | INVOKE_PROPERTYPUTREF))
                wanted = func->cParams;
            if (got > wanted)
                got = wanted;
            hr = to->SetFuncAndParamNames(j, names.data(), got);
        }
        for (BSTR name : names)
            SysFreeString(name);
        BSTR doc = nullptr;
        DWORD helpContext = 0;
        if (SUCCEEDED(hr))
            hr = from->GetDocumentation(func->memid, nullptr, &doc, &helpContext, nullptr);
        if (SUCCEEDED(hr) && doc)
            hr = to->SetFuncDocString(j, doc);
        if (SUCCEEDED(hr) && helpContext)
            hr = to->SetFuncHelpContext(j, helpContext);
        SysFreeString(doc);
        from->ReleaseFuncDesc(func);
    }
    return SUCCEEDED(hr) || Fail("copying functions", hr);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: relink_typelib <input.tlb> <output.tlb>\n");
        return 2;
    }
    const HRESULT hr = CoInitialize(nullptr);
    if (FAILED(hr)) {
        Fail("CoInitialize", hr);
        return 1;
    }
    bool ok = false;
    {
        Relinker relinker;
        ok = relinker.Run(Widen(argv[1]), Widen(argv[2]));
    }
    CoUninitialize();
    return ok ? 0 : 1;
}

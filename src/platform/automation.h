// OLE Automation services the module uses: system strings and the type
// library calls. The native type library is the module's own record of the
// library's attributes, found inside the module file or a ".tlb" file.
#pragma once

#include "platform/com.h"

#if !defined(_WIN32)
enum SYSKIND { SYS_WIN16 = 0, SYS_WIN32 = 1, SYS_MAC = 2, SYS_WIN64 = 3 };

struct TLIBATTR {
    GUID guid;
    LCID lcid;
    SYSKIND syskind;
    WORD wMajorVerNum;
    WORD wMinorVerNum;
    WORD wLibFlags;
};

// The part of the type library interface the module and the registration
// stand-ins use.
struct ITypeLib : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetLibAttr(TLIBATTR** attr) = 0;
    virtual void STDMETHODCALLTYPE ReleaseTLibAttr(TLIBATTR* attr) = 0;
    // The library's help string, a system string the caller frees.
    virtual HRESULT STDMETHODCALLTYPE GetHelpString(BSTR* text) = 0;

protected:
    ~ITypeLib() = default;
};

#define TYPE_E_CANTLOADLIBRARY ((HRESULT)0x80029C4AL)
#define TYPE_E_REGISTRYACCESS ((HRESULT)0x8002801CL)

extern "C" {
BSTR SysAllocString(const OLECHAR* text);
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);
HRESULT LoadTypeLib(LPCOLESTR file, ITypeLib** library);
HRESULT RegisterTypeLib(ITypeLib* library, LPCOLESTR fullPath, LPCOLESTR helpDir);
HRESULT UnRegisterTypeLib(REFGUID libId, WORD major, WORD minor, LCID lcid, SYSKIND syskind);
}
#endif

#include <utility>

namespace lumisect {

// A system string with one owner, freed when the owner lets it go.
class SysString {
public:
    SysString() = default;
    explicit SysString(BSTR text) : m_text(text) {}
    SysString(const SysString&) = delete;
    SysString& operator=(const SysString&) = delete;
    ~SysString() { SysFreeString(m_text); }

    BSTR Get() const { return m_text; }
    explicit operator bool() const { return m_text != nullptr; }
    // For out-parameters: frees the current string first.
    BSTR* Put() {
        SysFreeString(std::exchange(m_text, nullptr));
        return &m_text;
    }

private:
    BSTR m_text = nullptr;
};

// A type library's attributes, handed back to the library when the owner
// lets them go; the library must outlive the owner.
class TypeLibAttributes {
public:
    TypeLibAttributes() = default;
    TypeLibAttributes(const TypeLibAttributes&) = delete;
    TypeLibAttributes& operator=(const TypeLibAttributes&) = delete;
    ~TypeLibAttributes() { Reset(); }

    // The library's own result; on failure the owner holds nothing.
    HRESULT Fetch(ITypeLib* library) {
        Reset();
        TLIBATTR* attr = nullptr;
        const HRESULT hr = library->GetLibAttr(&attr);
        if (SUCCEEDED(hr) && attr) {
            m_library = library;
            m_attr = attr;
        }
        return SUCCEEDED(hr) && !attr ? E_FAIL : hr;
    }
    void Reset() {
        if (TLIBATTR* attr = std::exchange(m_attr, nullptr))
            m_library->ReleaseTLibAttr(attr);
        m_library = nullptr;
    }

    const TLIBATTR* operator->() const { return m_attr; }
    explicit operator bool() const { return m_attr != nullptr; }

private:
    ITypeLib* m_library = nullptr;
    TLIBATTR* m_attr = nullptr;
};

} // namespace lumisect

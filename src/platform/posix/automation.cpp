/*
 * Provides the type library side of COM automation natively: length-prefixed system strings,
 * loading a library description, and registering it. LoadTypeLib reads a file whole and searches
 * the bytes for a text record, which ParseRecord turns into the attributes and help string of a
 * RecordTypeLib. RegisterTypeLib asks such an object for those attributes and writes them below
 * HKEY_CLASSES_ROOT. UnRegisterTypeLib needs only the identifiers, because VersionKey builds the
 * same key path for both directions.
 */
#include "platform/automation.h"

#include "platform/abi_edge.h"
#include "platform/com_ptr.h"
#include "platform/registry_key.h"
#include "platform/registry_tree.h"
#include "platform/text.h"

#include "platform/posix/local_object.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <new>
#include <string>
#include <strings.h>

// System strings keep their length in bytes just before the text, as on
// Windows, so SysStringLen needs no scan.
extern "C" {

// The returned pointer lies one 32-bit word into the malloc block, so it must go back through
// SysFreeString and not through free. For u"abc" the block takes 4 + 8 bytes, the prefix holds 6,
// and the terminator is not counted. Null input and a failed allocation both give null.
BSTR SysAllocString(const OLECHAR* text) {
    if (!text)
        return nullptr;
    std::uint32_t length = 0;
    while (text[length])
        ++length;
    auto* block = static_cast<std::uint32_t*>(
        std::malloc(sizeof(std::uint32_t) + (length + 1) * sizeof(OLECHAR)));
    if (!block)
        return nullptr;
    block[0] = length * sizeof(OLECHAR);
    auto* out = reinterpret_cast<OLECHAR*>(block + 1);
    std::memcpy(out, text, (length + 1) * sizeof(OLECHAR));
    return out;
}

// Steps back over the length word to the address malloc returned.
void SysFreeString(BSTR text) {
    if (text)
        std::free(reinterpret_cast<std::uint32_t*>(text) - 1);
}

// Divides the stored byte count by the two-byte unit, so 6 gives 3. The argument must come from
// SysAllocString, since any other pointer has no length word in front of it.
UINT SysStringLen(BSTR text) {
    return text ? reinterpret_cast<std::uint32_t*>(text)[-1] / sizeof(OLECHAR) : 0;
}
}

namespace {

// The first call only measures. With -1 as input length the count includes the terminator, so the
// buffer needs n bytes and the string is then cut to n - 1: "abc" measures 4 and ends with size 3.
// A failed measurement gives an empty string.
std::string ToUtf8(const WCHAR* text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return {};
    std::string out(std::size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    out.resize(std::size_t(n - 1));
    return out;
}

// Holds a parsed record and serves it as an ITypeLib. ParseRecord fills the public fields before
// the object is handed out.
class RecordTypeLib final : public lumisect::platform::LocalObject<ITypeLib> {
public:
    RecordTypeLib() : LocalObject(nullptr, 1) {}

    // Each call allocates a separate copy, which the caller returns through ReleaseTLibAttr.
    // Changes to that copy do not reach m_attr.
    HRESULT STDMETHODCALLTYPE GetLibAttr(TLIBATTR** attr) override {
        if (!attr)
            return E_POINTER;
        *attr = new (std::nothrow) TLIBATTR(m_attr);
        return *attr ? S_OK : E_OUTOFMEMORY;
    }
    void STDMETHODCALLTYPE ReleaseTLibAttr(TLIBATTR* attr) override { delete attr; }
    HRESULT STDMETHODCALLTYPE GetHelpString(BSTR* text) override {
        if (!text)
            return E_POINTER;
        *text = nullptr;
        return lumisect::ResultFromException([&] {
            // One UTF-16 unit per UTF-8 byte is always enough room, as no character needs more
            // units than bytes; the extra unit is for the terminator.
            std::u16string wide(m_helpString.size() + 1, u'\0');
            MultiByteToWideChar(CP_UTF8, 0, m_helpString.c_str(), -1, wide.data(),
                                static_cast<int>(wide.size()));
            *text = SysAllocString(wide.c_str());
            return *text ? S_OK : E_OUTOFMEMORY;
        });
    }

    TLIBATTR m_attr{};
    std::string m_helpString;

private:
    ~RecordTypeLib() = default;
};

// The record: LSXTYPELIB1|{libid}|major|minor|lcid|syskind|flags|help|END
bool ParseRecord(const std::string& data, std::size_t at, RecordTypeLib* lib) {
    std::string fields[7];
    // Starts at the bar that ends the marker. From here pos always stands on the bar before the
    // field being read, and next on the bar after it.
    std::size_t pos = data.find('|', at);
    for (int i = 0; i < 7; ++i) {
        if (pos == std::string::npos)
            return false;
        const std::size_t next = data.find('|', pos + 1);
        // The limit lets a field have at most 299 characters, so a chance marker in binary data is
        // not followed across a long stretch of the file.
        if (next == std::string::npos || next - pos > 300)
            return false;
        fields[i] = data.substr(pos + 1, next - pos - 1);
        pos = next;
    }
    // After seven fields pos stands on the bar before END. The numeric fields and the help string
    // are assigned only once this tail and the GUID have been accepted.
    if (data.compare(pos + 1, 3, "END") != 0 ||
        !lumisect::GuidFromString(fields[0], &lib->m_attr.guid))
        return false;
    lib->m_attr.wMajorVerNum = static_cast<WORD>(std::strtoul(fields[1].c_str(), nullptr, 10));
    lib->m_attr.wMinorVerNum = static_cast<WORD>(std::strtoul(fields[2].c_str(), nullptr, 10));
    lib->m_attr.lcid = static_cast<LCID>(std::strtoul(fields[3].c_str(), nullptr, 10));
    lib->m_attr.syskind = static_cast<SYSKIND>(std::strtoul(fields[4].c_str(), nullptr, 10));
    lib->m_attr.wLibFlags = static_cast<WORD>(std::strtoul(fields[5].c_str(), nullptr, 10));
    lib->m_helpString = fields[6];
    return true;
}

std::string VersionKey(REFGUID libId, WORD major, WORD minor) {
    char guid[39];
    lumisect::GuidToString(libId, guid);
    char key[80];
    std::snprintf(key, sizeof(key), "TypeLib\\%s\\%x.%x", guid, major, minor);
    return key;
}

} // namespace

extern "C" {

HRESULT LoadTypeLib(LPCOLESTR file, ITypeLib** library) {
    return lumisect::ResultFromException([&]() -> HRESULT {
        if (!file || !library)
            return E_POINTER;
        *library = nullptr;
        std::ifstream in(ToUtf8(file), std::ios::binary);
        if (!in)
            return TYPE_E_CANTLOADLIBRARY;
        const std::string data((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        lumisect::ComPtr<RecordTypeLib> lib(new (std::nothrow) RecordTypeLib());
        if (!lib)
            return E_OUTOFMEMORY;
        // The marker also appears where this code names it; only a whole record
        // counts.
        const std::string marker = std::string("LSXTYPELIB") + "1";
        // A rejected match moves the search on by one byte, so a marker that begins inside the
        // rejected text is still found.
        for (std::size_t at = data.find(marker); at != std::string::npos;
             at = data.find(marker, at + 1)) {
            if (ParseRecord(data, at, lib.Get())) {
                *library = lib.Detach();
                return S_OK;
            }
        }
        return TYPE_E_CANTLOADLIBRARY;
    });
}

HRESULT RegisterTypeLib(ITypeLib* library, LPCOLESTR fullPath, LPCOLESTR helpDir) {
    return lumisect::ResultFromException([&]() -> HRESULT {
        if (!library || !fullPath)
            return E_INVALIDARG;
        lumisect::TypeLibAttributes attr;
        const HRESULT hr = attr.Fetch(library);
        if (FAILED(hr))
            return hr;
        lumisect::SysString help;
        library->GetHelpString(help.Put());
        const std::string version = VersionKey(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum);
        char lcid[40];
        // With locale 0 and SYS_WIN64 this gives "\0\win64", appended to the version key. The
        // locale is hexadecimal, as UnRegisterTypeLib also formats it.
        std::snprintf(lcid, sizeof(lcid), "\\%x\\%s", static_cast<unsigned>(attr->lcid),
                      attr->syskind == SYS_WIN64 ? "win64" : "win32");
        char flags[16];
        std::snprintf(flags, sizeof(flags), "%u", attr->wLibFlags);

        // Each later write runs only while the status is still success, so the first failure
        // decides the result. Keys written before it stay in place.
        LSTATUS status = lumisect::WriteKey(HKEY_CLASSES_ROOT, version.c_str(),
                                            help ? ToUtf8(help.Get()).c_str() : "");
        if (status == ERROR_SUCCESS)
            status = lumisect::WriteKey(HKEY_CLASSES_ROOT, (version + lcid).c_str(),
                                        ToUtf8(fullPath).c_str());
        if (status == ERROR_SUCCESS)
            status = lumisect::WriteKey(HKEY_CLASSES_ROOT, (version + "\\FLAGS").c_str(), flags);
        if (status == ERROR_SUCCESS && helpDir)
            status = lumisect::WriteKey(HKEY_CLASSES_ROOT, (version + "\\HELPDIR").c_str(),
                                        ToUtf8(helpDir).c_str());
        return status == ERROR_SUCCESS ? S_OK : TYPE_E_REGISTRYACCESS;
    });
}

HRESULT UnRegisterTypeLib(REFGUID libId, WORD major, WORD minor, LCID lcid, SYSKIND syskind) {
    return lumisect::ResultFromException([&]() -> HRESULT {
        const std::string version = VersionKey(libId, major, minor);
        if (lumisect::RegistryKey().Open(HKEY_CLASSES_ROOT, version.c_str(), KEY_READ) !=
            ERROR_SUCCESS)
            return TYPE_E_REGISTRYACCESS;
        char locale[40];
        std::snprintf(locale, sizeof(locale), "\\%x", static_cast<unsigned>(lcid));
        lumisect::DeleteKeyTree(
            HKEY_CLASSES_ROOT,
            (version + locale + (syskind == SYS_WIN64 ? "\\win64" : "\\win32")).c_str());
        // The locale key stays while an entry for the other platform is below it, and then also
        // counts as a remaining locale in the loop that follows.
        lumisect::DeleteKeyIfEmpty(HKEY_CLASSES_ROOT, (version + locale).c_str());
        // The version goes once no other locale is registered under it.
        bool otherLocale = false;
        for (const std::string& name : lumisect::SubkeyNames(HKEY_CLASSES_ROOT, version.c_str()))
            if (strcasecmp(name.c_str(), "FLAGS") != 0 && strcasecmp(name.c_str(), "HELPDIR") != 0)
                otherLocale = true;
        if (!otherLocale)
            lumisect::DeleteKeyTree(HKEY_CLASSES_ROOT, version.c_str());
        // Cutting at the last backslash turns "TypeLib\{...}\1.0" into "TypeLib\{...}", which goes
        // only when no other version is left.
        lumisect::DeleteKeyIfEmpty(HKEY_CLASSES_ROOT,
                                   version.substr(0, version.rfind('\\')).c_str());
        return S_OK;
    });
}
}

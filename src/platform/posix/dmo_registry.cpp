/*
 * Keeps the list of media objects in the registry and answers queries from it. DMORegister writes
 * a key per class with its name, types and flags, then an empty key under the category;
 * DMOUnregister removes both. DMOEnum walks the category keys, filters by flags and types, and
 * passes the matching class ids to a DmoEnumerator. ReadValue is the common path for reading back,
 * with ReadTypes and NameOf decoding what it returns.
 */
#include "platform/dmo_registry.h"

#include "platform/abi_edge.h"
#include "platform/published_ids.h"
#include "platform/registry_key.h"
#include "platform/registry_tree.h"
#include "platform/text.h"

#include "platform/posix/local_object.h"
#include <cstring>

#include <new>
#include <string>
#include <utility>
#include <vector>

namespace {

// Root of the object keys, and also the parent of the "Categories" key, so its subkeys are not all
// objects.
constexpr const char* kObjects = "DirectShow\\MediaObjects";

// The DMO registry names objects and categories by GUIDs without braces.
std::string Text(const GUID& g) {
    // GuidToString writes 38 characters with braces; skipping the first and taking 36 leaves the
    // bare digits and dashes.
    char s[39];
    lumisect::GuidToString(g, s);
    return std::string(s + 1, 36);
}

// A Win32 code is packed into a failure HRESULT: status 2 becomes 0x80070002.
HRESULT FromStatus(LSTATUS status) {
    return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(status);
}

// A value of the object's key; false when the key or value is missing.
bool ReadValue(REFCLSID clsid, const char* name, DWORD* type, std::vector<BYTE>* data) {
    lumisect::RegistryKey key;
    if (key.Open(HKEY_CLASSES_ROOT, (std::string(kObjects) + "\\" + Text(clsid)).c_str(),
                 KEY_READ) != ERROR_SUCCESS)
        return false;
    DWORD size = 0;
    // The first query asks only for the size and type, the second fetches the bytes. Resizing
    // again afterwards drops any surplus if the value shrank in between. A null name reads the
    // key's default value, which holds the object's display name.
    LSTATUS status = RegQueryValueExA(key.Get(), name, nullptr, type, nullptr, &size);
    if (status == ERROR_SUCCESS) {
        data->resize(size);
        status = RegQueryValueExA(key.Get(), name, nullptr, type, data->data(), &size);
        data->resize(size);
    }
    return status == ERROR_SUCCESS;
}

// Decodes a value that DMORegister stored as raw structures. A missing value, or one of another
// registry type, gives an empty list.
std::vector<DMO_PARTIAL_MEDIATYPE> ReadTypes(REFCLSID clsid, const char* name) {
    DWORD type = 0;
    std::vector<BYTE> data;
    std::vector<DMO_PARTIAL_MEDIATYPE> types;
    if (ReadValue(clsid, name, &type, &data) && type == REG_BINARY) {
        // Only whole records of 32 bytes count, so 70 bytes give two and the last 6 are ignored.
        // Copying into typed storage avoids reading GUIDs through a byte pointer.
        types.resize(data.size() / sizeof(DMO_PARTIAL_MEDIATYPE));
        if (!types.empty())
            std::memcpy(types.data(), data.data(), types.size() * sizeof(DMO_PARTIAL_MEDIATYPE));
    }
    return types;
}

// A requested pair matches a registered one; a null subtype matches any.
bool Offers(const std::vector<DMO_PARTIAL_MEDIATYPE>& offered, DWORD count,
            const DMO_PARTIAL_MEDIATYPE* wanted) {
    // No requested types means no restriction, so the object passes even if it registered none.
    if (count == 0)
        return true;
    // One match between any requested and any registered pair is enough; the request is a list of
    // alternatives, not of demands.
    for (DWORD i = 0; i < count; ++i)
        for (const auto& t : offered)
            if (t.type == wanted[i].type &&
                (wanted[i].subtype == GUID_NULL || t.subtype == wanted[i].subtype))
                return true;
    return false;
}

std::u16string NameOf(REFCLSID clsid) {
    DWORD type = 0;
    std::vector<BYTE> data;
    if (!ReadValue(clsid, nullptr, &type, &data) || type != REG_SZ)
        return {};
    // Registry strings need not end in a zero, and the conversion reads up to one. With this byte
    // added it stops inside the buffer whatever was stored.
    data.push_back(0);
    std::u16string wide(data.size(), u'\0');
    const int n = MultiByteToWideChar(CP_UTF8, 0, reinterpret_cast<const char*>(data.data()), -1,
                                      wide.data(), static_cast<int>(wide.size()));
    // n counts the terminator, so "Gain" converts with n = 5 and is cut to 4. A failed conversion
    // gives an empty name.
    wide.resize(n > 0 ? std::size_t(n - 1) : 0);
    return wide;
}

// Walks a fixed list of class ids taken when the enumeration was made. Names are not part of that
// list: Next reads them from the registry when asked, so a class removed meanwhile is still
// returned, with an empty name.
class DmoEnumerator final : public lumisect::platform::LocalObject<IEnumDMO> {
public:
    explicit DmoEnumerator(std::vector<CLSID> found)
        : LocalObject(&lumisect::ids::IID_IEnumDMO, 1), m_found(std::move(found)) {}

    HRESULT STDMETHODCALLTYPE Next(DWORD count, CLSID* clsids, WCHAR** names,
                                   DWORD* fetched) override {
        // Without fetched the caller could not tell how many entries were filled, so it may be
        // null only when at most one is requested.
        if (!clsids || (count > 1 && !fetched))
            return E_POINTER;
        // Declared outside the lambda because the failure path needs it. n and m_next advance
        // together and only after an entry is complete: starting at 3, a failure on the third
        // entry leaves n = 2 and m_next = 5, and subtracting brings back 3.
        DWORD n = 0;
        const HRESULT hr = lumisect::ResultFromException([&]() -> HRESULT {
            for (; n < count && m_next < m_found.size(); ++n, ++m_next) {
                if (names) {
                    const std::u16string name = NameOf(m_found[m_next]);
                    const std::size_t bytes = (name.size() + 1) * sizeof(WCHAR);
                    // Names come from the task allocator since the caller frees them with
                    // CoTaskMemFree. "Gain" takes 10 bytes, terminator included.
                    names[n] = static_cast<WCHAR*>(CoTaskMemAlloc(bytes));
                    if (names[n])
                        std::memcpy(names[n], name.c_str(), bytes);
                }
                clsids[n] = m_found[m_next];
            }
            return S_OK;
        });
        if (FAILED(hr)) {
            // Nothing handed out: the names made so far go back, the position
            // stays where the call found it.
            for (DWORD i = 0; names && i < n; ++i)
                CoTaskMemFree(std::exchange(names[i], nullptr));
            m_next -= n;
            n = 0;
        }
        if (fetched)
            *fetched = n;
        // With 5 classes found and 3 asked for per call, the first call returns 3 and S_OK, the
        // second 2 and S_FALSE.
        return FAILED(hr) ? hr : n == count ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Skip(DWORD count) override {
        // m_next never exceeds the list size, so this cannot wrap. Comparing count with the
        // remainder also avoids an overflowing sum: at 3 of 5, skipping 4 moves to 5 and returns
        // S_FALSE.
        const std::size_t left = m_found.size() - m_next;
        m_next += count < left ? count : left;
        return count <= left ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Reset() override {
        m_next = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IEnumDMO** copy) override {
        if (!copy)
            return E_POINTER;
        *copy = nullptr;
        return lumisect::ResultFromException([&] {
            auto* clone = new (std::nothrow) DmoEnumerator(m_found);
            if (!clone)
                return E_OUTOFMEMORY;
            // The copy continues from the same position, then moves independently of this
            // enumerator.
            clone->m_next = m_next;
            *copy = clone;
            return S_OK;
        });
    }

private:
    ~DmoEnumerator() = default;
    std::vector<CLSID> m_found;
    std::size_t m_next = 0;
};

} // namespace

extern "C" {

HRESULT DMORegister(LPCWSTR name, REFCLSID clsid, REFGUID category, DWORD flags, DWORD inCount,
                    const DMO_PARTIAL_MEDIATYPE* inTypes, DWORD outCount,
                    const DMO_PARTIAL_MEDIATYPE* outTypes) {
    return lumisect::ResultFromException([&]() -> HRESULT {
        if ((inCount && !inTypes) || (outCount && !outTypes))
            return E_POINTER;
        std::string utf8;
        if (name) {
            const int n = WideCharToMultiByte(CP_UTF8, 0, name, -1, nullptr, 0, nullptr, nullptr);
            // n includes the terminator. If measuring failed, the single zero byte makes the
            // length below come out as 0, and the object gets an empty name.
            utf8.resize(n > 0 ? std::size_t(n) : 1);
            WideCharToMultiByte(CP_UTF8, 0, name, -1, utf8.data(), n, nullptr, nullptr);
            utf8.resize(std::strlen(utf8.c_str()));
        }
        const std::string objectKey = std::string(kObjects) + "\\" + Text(clsid);
        lumisect::RegistryKey key;
        LSTATUS status =
            RegCreateKeyExA(HKEY_CLASSES_ROOT, objectKey.c_str(), 0, nullptr,
                            REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, key.Put(), nullptr);
        if (status != ERROR_SUCCESS)
            return FromStatus(status);
        // The default value is written even for a null name, as an empty string. DMOGetName and
        // DMOGetTypes take its presence as the sign that the class is registered.
        status = RegSetValueExA(key.Get(), nullptr, 0, REG_SZ,
                                reinterpret_cast<const BYTE*>(utf8.c_str()),
                                static_cast<DWORD>(utf8.size() + 1));
        // The structures are stored byte for byte, so two types make a value of 64 bytes.
        // ReadTypes depends on this layout.
        if (status == ERROR_SUCCESS)
            status = RegSetValueExA(key.Get(), "InputTypes", 0, REG_BINARY,
                                    reinterpret_cast<const BYTE*>(inTypes),
                                    inCount * DWORD(sizeof(DMO_PARTIAL_MEDIATYPE)));
        if (status == ERROR_SUCCESS)
            status = RegSetValueExA(key.Get(), "OutputTypes", 0, REG_BINARY,
                                    reinterpret_cast<const BYTE*>(outTypes),
                                    outCount * DWORD(sizeof(DMO_PARTIAL_MEDIATYPE)));
        if (status == ERROR_SUCCESS && flags)
            status = RegSetValueExA(key.Get(), "Flags", 0, REG_DWORD,
                                    reinterpret_cast<const BYTE*>(&flags), sizeof(flags));
        // The close commits the values; its failure is the registration's.
        if (const LSTATUS closed = key.Close(); status == ERROR_SUCCESS)
            status = closed;
        // The category entry comes last, so a search by category does not find the class before
        // its values are written.
        if (status == ERROR_SUCCESS)
            status = lumisect::WriteKey(
                HKEY_CLASSES_ROOT,
                (std::string(kObjects) + "\\Categories\\" + Text(category) + "\\" + Text(clsid))
                    .c_str(),
                nullptr);
        return FromStatus(status);
    });
}

HRESULT DMOUnregister(REFCLSID clsid, REFGUID category) {
    return lumisect::ResultFromException([&]() -> HRESULT {
        const std::string categoryKey = std::string(kObjects) + "\\Categories\\" + Text(category);
        // Removes the category entry first, the reverse of registration. If that fails, the object
        // key with its name and types is kept.
        LSTATUS status =
            lumisect::DeleteKeyTree(HKEY_CLASSES_ROOT, (categoryKey + "\\" + Text(clsid)).c_str());
        if (status == ERROR_SUCCESS)
            status = lumisect::DeleteKeyTree(HKEY_CLASSES_ROOT,
                                             (std::string(kObjects) + "\\" + Text(clsid)).c_str());
        return FromStatus(status);
    });
}

HRESULT DMOEnum(REFGUID category, DWORD flags, DWORD inCount, const DMO_PARTIAL_MEDIATYPE* inTypes,
                DWORD outCount, const DMO_PARTIAL_MEDIATYPE* outTypes, IEnumDMO** result) {
    return lumisect::ResultFromException([&]() -> HRESULT {
        if (!result || (inCount && !inTypes) || (outCount && !outTypes))
            return E_POINTER;
        *result = nullptr;
        // Under the category, or every object when no category is named.
        const bool any = category == GUID_NULL;
        const std::string listKey =
            any ? std::string(kObjects) : std::string(kObjects) + "\\Categories\\" + Text(category);
        std::vector<CLSID> found;
        for (const std::string& name : lumisect::SubkeyNames(HKEY_CLASSES_ROOT, listKey.c_str())) {
            CLSID clsid;
            // Skips names that are not GUIDs. Without a category the walk covers the root key,
            // where "Categories" sits beside the objects.
            if (!lumisect::GuidFromBareString(name, &clsid))
                continue;
            DWORD type = 0;
            std::vector<BYTE> data;
            // Type and size are checked before the first byte is read, which is the low byte of
            // the little-endian DWORD. A missing or malformed Flags value counts as not keyed.
            const bool keyed = ReadValue(clsid, "Flags", &type, &data) && type == REG_DWORD &&
                               data.size() == 4 && (data[0] & DMO_REGISTERF_IS_KEYED);
            if (keyed && !(flags & DMO_ENUMF_INCLUDE_KEYED))
                continue;
            if (Offers(ReadTypes(clsid, "InputTypes"), inCount, inTypes) &&
                Offers(ReadTypes(clsid, "OutputTypes"), outCount, outTypes))
                found.push_back(clsid);
        }
        // An empty result is not an error: the caller gets an enumerator whose first request for
        // an entry returns S_FALSE.
        auto* enumerator = new (std::nothrow) DmoEnumerator(std::move(found));
        if (!enumerator)
            return E_OUTOFMEMORY;
        *result = enumerator;
        return S_OK;
    });
}

HRESULT DMOGetName(REFCLSID clsid, WCHAR name[80]) {
    return lumisect::ResultFromException([&]() -> HRESULT {
        if (!name)
            return E_POINTER;
        DWORD type = 0;
        std::vector<BYTE> data;
        // Checks only that the class is registered. NameOf returns an empty string both for a
        // missing and for an empty name, so it could not tell the two apart.
        if (!ReadValue(clsid, nullptr, &type, &data))
            return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        const std::u16string text = NameOf(clsid);
        // The caller's array has 80 units. At most 79 are copied, leaving room for the terminator,
        // so a 100-unit name is cut to 79.
        const std::size_t n = text.size() < 79 ? text.size() : 79;
        std::memcpy(name, text.data(), n * sizeof(WCHAR));
        name[n] = 0;
        return S_OK;
    });
}

HRESULT DMOGetTypes(REFCLSID clsid, ULONG inRequested, ULONG* inSupplied,
                    DMO_PARTIAL_MEDIATYPE* inTypes, ULONG outRequested, ULONG* outSupplied,
                    DMO_PARTIAL_MEDIATYPE* outTypes) {
    return lumisect::ResultFromException([&]() -> HRESULT {
        if (!inSupplied || !outSupplied || (inRequested && !inTypes) || (outRequested && !outTypes))
            return E_POINTER;
        DWORD type = 0;
        std::vector<BYTE> data;
        if (!ReadValue(clsid, nullptr, &type, &data))
            return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        // Supplies the smaller of what is registered and what was requested: with 3 registered and
        // 2 requested, 2 are copied and reported. When that is zero, out is not touched and may be
        // null.
        const auto copy = [&](const char* name, ULONG requested, ULONG* supplied,
                              DMO_PARTIAL_MEDIATYPE* out) {
            const auto types = ReadTypes(clsid, name);
            *supplied = static_cast<ULONG>(types.size() < requested ? types.size() : requested);
            if (*supplied)
                std::memcpy(out, types.data(), *supplied * sizeof(DMO_PARTIAL_MEDIATYPE));
        };
        copy("InputTypes", inRequested, inSupplied, inTypes);
        copy("OutputTypes", outRequested, outSupplied, outTypes);
        return S_OK;
    });
}
}

/*
 * Serves strings and binary resources from tables built into the program, through the Win32
 * resource calls. FindResourceA hands out the address of a table entry as the handle, and
 * LoadResource and SizeofResource cast it back, so they accept only handles from there, or null.
 */
#include "platform/resources.h"

#include <cstring>
#include <strings.h>

using namespace lumisect::platform;

// Every module built from these sources carries the same resources, so the
// module handle does not choose among tables.
extern "C" {

int LoadStringA(HINSTANCE, UINT id, LPSTR buffer, int bufferMax) {
    if (!buffer || bufferMax <= 0)
        return 0;
    for (int i = 0; i < kEmbeddedStringCount; ++i) {
        if (kEmbeddedStrings[i].id != id)
            continue;
        const std::size_t length = std::strlen(kEmbeddedStrings[i].text);
        // Leaves room for the NUL: with bufferMax 4, a five-letter text is cut to 3 characters and
        // 3 is returned.
        const std::size_t copied = length < std::size_t(bufferMax) ? length : bufferMax - 1;
        std::memcpy(buffer, kEmbeddedStrings[i].text, copied);
        buffer[copied] = '\0';
        return static_cast<int>(copied);
    }
    buffer[0] = '\0';
    return 0;
}

HRSRC FindResourceA(HMODULE, LPCSTR name, LPCSTR type) {
    // Only numeric names with textual types are found; the opposite check on type keeps strcasecmp
    // from reading an integer as a pointer.
    if (!name || !type || !IS_INTRESOURCE(name) || IS_INTRESOURCE(type))
        return nullptr;
    const auto id = static_cast<UINT>(reinterpret_cast<ULONG_PTR>(name));
    for (int i = 0; i < kEmbeddedResourceCount; ++i)
        if (kEmbeddedResources[i].id == id && strcasecmp(kEmbeddedResources[i].type, type) == 0)
            return reinterpret_cast<HRSRC>(const_cast<EmbeddedResource*>(&kEmbeddedResources[i]));
    return nullptr;
}

HGLOBAL LoadResource(HMODULE, HRSRC resource) {
    return resource ? const_cast<BYTE*>(reinterpret_cast<EmbeddedResource*>(resource)->data)
                    : nullptr;
}

LPVOID LockResource(HGLOBAL data) {
    return data;
}

DWORD SizeofResource(HMODULE, HRSRC resource) {
    return resource ? reinterpret_cast<EmbeddedResource*>(resource)->size : 0;
}
}

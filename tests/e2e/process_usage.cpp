/*
 * Measures the calling process in two independent steps: it counts the entries this process owns
 * in the system-wide handle table, then reads its page-file charge from the process status API. A
 * step that fails leaves its field at -1 and does not disturb the other. Nothing is kept between
 * calls.
 */
#include "process_usage.h"

#include <psapi.h>

#include <cstddef>
#include <vector>

namespace lumisect::e2e {
namespace {

// The system handle table as NtQuerySystemInformation class 16 gives it.
struct HandleEntry {
    ULONG ownerPid;
    BYTE objectType;
    BYTE flags;
    USHORT handle;
    PVOID object;
    ULONG access;
};
struct HandleTable {
    ULONG count;
    HandleEntry entries[1];
};

constexpr ULONG kSystemHandleInformation = 16;
constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);

using QueryFn = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);

std::int64_t CountHandles() {
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    const auto query = ntdll ? reinterpret_cast<QueryFn>(reinterpret_cast<void (*)()>(
                                   GetProcAddress(ntdll, "NtQuerySystemInformation")))
                             : nullptr;
    if (!query)
        return -1;
    std::vector<BYTE> buffer(1 << 16);
    // The table grows and shrinks with the whole system, so a size that was enough a moment ago
    // may fall short; hence the retries, 16 at most.
    for (int attempt = 0; attempt < 16; ++attempt) {
        ULONG needed = 0;
        const LONG status = query(kSystemHandleInformation, buffer.data(),
                                  static_cast<ULONG>(buffer.size()), &needed);
        if (status == kInfoLengthMismatch) {
            // The extra 4096 bytes leave room for handles opened before the next try. Without a
            // larger reported size the buffer doubles, say from 65536 to 131072.
            buffer.resize(needed > buffer.size() ? needed + 4096 : buffer.size() * 2);
            continue;
        }
        if (status < 0)
            return -1;
        const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
        const size_t room = (buffer.size() - offsetof(HandleTable, entries)) / sizeof(HandleEntry);
        // The loop below trusts count, so it must not exceed the entries that fit in the buffer.
        if (table->count > room)
            return -1;
        const DWORD self = GetCurrentProcessId();
        std::int64_t count = 0;
        for (ULONG i = 0; i < table->count; ++i)
            count += table->entries[i].ownerPid == self;
        return count;
    }
    return -1;
}

} // namespace

ProcessUsage CurrentProcessUsage() {
    ProcessUsage usage;
    usage.handles = CountHandles();
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof counters;
    if (GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters))
        usage.committedBytes = static_cast<std::int64_t>(counters.PagefileUsage);
    return usage;
}

} // namespace lumisect::e2e

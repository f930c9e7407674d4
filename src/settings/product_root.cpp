/*
 * Finds the registry root path, from an environment override or the built-in default, and reads
 * 32-bit values under it. ReadProductDword looks for the override through GetProductRootPath and,
 * once one is found, keeps it in g_cache and publishes g_settled; from then on GetProductRootPath
 * answers from that cache too. While there is no override nothing is settled, so the environment
 * is asked again on the next read.
 */
#include "settings/product_root.h"

#include "platform/environment.h"
#include "platform/registry_key.h"
#include "settings/os_class.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace lumisect {
namespace {

constexpr char kDefaultRoot[] = "Software\\Quorvane\\Tovrin5";
constexpr int kCacheCapacity = 259;

// The root ReadProductDword settled on. Written once, under g_fillLock,
// before g_settled is published; never changed while settled, so a reader
// that sees the flag sees the whole text.
char g_cache[kCacheCapacity + 1];
std::atomic<bool> g_settled{false};
std::mutex g_fillLock;

int CopyRoot(const char* text, std::size_t length, char* buffer, int capacity) {
    // The terminator is copied as well, so the buffer must hold capacity + 1 bytes. With capacity
    // 63, a length of 63 writes 64 bytes, while a length of 64 copies nothing and returns 64.
    if (length > static_cast<std::size_t>(capacity))
        return length > INT_MAX ? INT_MAX : static_cast<int>(length);
    std::memcpy(buffer, text, length + 1);
    return 0;
}

// The whole value, however long; false when absent or empty.
bool ReadVariable(const char* name, std::string* value) {
    char small[260];
    DWORD n = GetEnvironmentVariableA(name, small, sizeof small);
    // A result below the buffer size is the value's length, or 0 when there is none; a larger one
    // is the size needed, terminator included. A value of 300 characters gives 301.
    if (n < sizeof small) {
        value->assign(small, n);
        return n != 0;
    }
    // A variable removed between the calls gives 0 and counts as absent, as does one that outgrows
    // the buffer four times running.
    for (int attempt = 0; attempt < 4; ++attempt) {
        value->assign(n, '\0');
        const DWORD got = GetEnvironmentVariableA(name, value->data(), n);
        if (got < n) {
            value->resize(got);
            return got != 0;
        }
        n = got; // it grew meanwhile
    }
    return false;
}

} // namespace

int GetProductRootPath(int index, char* buffer, int capacity, bool allowDefault) {
    if (index < 0 || index > kLastComponent || !buffer || capacity < 0)
        return -1;
    std::memset(buffer, 0, static_cast<std::size_t>(capacity));
    if (g_settled.load(std::memory_order_acquire))
        return CopyRoot(g_cache, std::strlen(g_cache), buffer, capacity);

    char name[64];
    std::snprintf(name, sizeof name, "__@@0C025CFF_37A9_4908_9323_15FA0E0D5E06_%d", index);
    std::string value;
    if (ReadVariable(name, &value))
        return CopyRoot(value.c_str(), value.size(), buffer, capacity);
    if (!allowDefault)
        return -1;
    return CopyRoot(kDefaultRoot, sizeof kDefaultRoot - 1, buffer, capacity);
}

DWORD ReadProductDword(const char* name, DWORD defaultValue, bool machineOnly) {
    if (!g_settled.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(g_fillLock);
        // Another thread may have settled the root while this one waited for the lock, which also
        // makes the relaxed load sufficient.
        if (!g_settled.load(std::memory_order_relaxed)) {
            char root[kCacheCapacity + 1];
            // Refusing the default makes "no override" come back as -1, so the default is never
            // cached and an override set later is still picked up.
            const int result = GetProductRootPath(kEffectComponent, root, kCacheCapacity, false);
            if (result == 0) {
                std::memcpy(g_cache, root, sizeof g_cache);
                g_settled.store(true, std::memory_order_release);
            } else if (result > 0) {
                // An override too long to hold: it is not honoured by reading
                // another product's root instead.
                return defaultValue;
            }
        }
    }
    const char* root = g_settled.load(std::memory_order_acquire) ? g_cache : kDefaultRoot;

    HKEY hives[2] = {HKEY_LOCAL_MACHINE, nullptr};
    if (ReadsProductValuesPerUserFirst(GetOsClass()) && !machineOnly) {
        hives[0] = HKEY_CURRENT_USER;
        hives[1] = HKEY_LOCAL_MACHINE;
    }
    for (HKEY hive : hives) {
        RegistryKey key;
        if (!hive || key.Open(hive, root, KEY_READ) != ERROR_SUCCESS)
            continue;
        // The type is not asked for, so any value of up to 4 bytes is taken, low byte first: 2C 01
        // gives 300. A longer one fails the query and the next hive is tried.
        BYTE bytes[4] = {0, 0, 0, 0};
        DWORD size = sizeof bytes;
        const LSTATUS status = RegQueryValueExA(key.Get(), name, nullptr, nullptr, bytes, &size);
        if (status == ERROR_SUCCESS)
            return DWORD{bytes[0]} | DWORD{bytes[1]} << 8 | DWORD{bytes[2]} << 16 |
                   DWORD{bytes[3]} << 24;
    }
    return defaultValue;
}

void ResetProductRootCacheForTesting() {
    std::lock_guard<std::mutex> lock(g_fillLock);
    g_settled.store(false, std::memory_order_release);
    std::memset(g_cache, 0, sizeof g_cache);
}

} // namespace lumisect

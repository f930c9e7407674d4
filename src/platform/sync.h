// Kernel services for locking: critical sections (recursive), atomic
// increment and decrement, and the calling thread's id.
#pragma once

#include "platform/com.h"

#if !defined(_WIN32)
#include <pthread.h>

struct CRITICAL_SECTION {
    pthread_mutex_t mutex;
};

void InitializeCriticalSection(CRITICAL_SECTION* cs);
void DeleteCriticalSection(CRITICAL_SECTION* cs);
void EnterCriticalSection(CRITICAL_SECTION* cs);
void LeaveCriticalSection(CRITICAL_SECTION* cs);
BOOL TryEnterCriticalSection(CRITICAL_SECTION* cs);
DWORD GetCurrentThreadId();

inline LONG InterlockedIncrement(LONG volatile* p) {
    return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(LONG volatile* p) {
    return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST);
}
#endif

namespace lumisect {

// Pointer-width counters (a slot that may also hold a pointer).
inline LONG_PTR AtomicIncrementPtr(LONG_PTR volatile* p) {
    return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST);
}
inline LONG_PTR AtomicDecrementPtr(LONG_PTR volatile* p) {
    return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST);
}

// A recursive lock that knows its owner, so that a leave from a thread that
// does not hold it (or one leave too many) is refused instead of corrupting
// the lock.
class OwnedLock {
public:
    OwnedLock() { InitializeCriticalSection(&m_cs); }
    ~OwnedLock() { DeleteCriticalSection(&m_cs); }
    OwnedLock(const OwnedLock&) = delete;
    OwnedLock& operator=(const OwnedLock&) = delete;

    void Enter() {
        EnterCriticalSection(&m_cs);
        if (m_depth++ == 0)
            __atomic_store_n(&m_owner, GetCurrentThreadId(), __ATOMIC_RELEASE);
    }

    // Returns false, leaving the lock as it was, when the caller does not hold it.
    bool Leave() {
        if (__atomic_load_n(&m_owner, __ATOMIC_ACQUIRE) != GetCurrentThreadId() || m_depth == 0)
            return false;
        if (--m_depth == 0)
            __atomic_store_n(&m_owner, DWORD{0}, __ATOMIC_RELEASE);
        LeaveCriticalSection(&m_cs);
        return true;
    }

    bool HeldByCaller() const {
        return __atomic_load_n(&m_owner, __ATOMIC_ACQUIRE) == GetCurrentThreadId() && m_depth > 0;
    }

private:
    CRITICAL_SECTION m_cs;
    DWORD m_owner = 0; // 0 is never a thread id
    LONG m_depth = 0;  // touched only by the owner
};

// Scoped entry for internal locks.
class LockGuard {
public:
    explicit LockGuard(CRITICAL_SECTION& cs) : m_cs(cs) { EnterCriticalSection(&m_cs); }
    ~LockGuard() { LeaveCriticalSection(&m_cs); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    CRITICAL_SECTION& m_cs;
};

} // namespace lumisect

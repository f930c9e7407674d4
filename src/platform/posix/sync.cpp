/*
 * Implements Win32 critical sections on pthread mutexes and gives the calling thread's kernel id.
 */
#include "platform/sync.h"

#include <sys/syscall.h>
#include <unistd.h>

void InitializeCriticalSection(CRITICAL_SECTION* cs) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Lets the owning thread enter again instead of deadlocking; it must leave as often as it
    // entered.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&cs->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

void DeleteCriticalSection(CRITICAL_SECTION* cs) { pthread_mutex_destroy(&cs->mutex); }
void EnterCriticalSection(CRITICAL_SECTION* cs) { pthread_mutex_lock(&cs->mutex); }
void LeaveCriticalSection(CRITICAL_SECTION* cs) { pthread_mutex_unlock(&cs->mutex); }
BOOL TryEnterCriticalSection(CRITICAL_SECTION* cs) {
    // Does not wait: a mutex held by another thread gives FALSE at once.
    return pthread_mutex_trylock(&cs->mutex) == 0 ? TRUE : FALSE;
}

DWORD GetCurrentThreadId() {
    // Kernel thread ids are positive and fit 32 bits.
    return static_cast<DWORD>(::syscall(SYS_gettid));
}

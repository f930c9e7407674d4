// Faults become signals: a handler for them is installed while a guard
// exists, and a fault inside Run jumps back out of the guarded call.
#include "platform/guard.h"

#include <atomic>
#include <csetjmp>
#include <csignal>
#include <mutex>
#include <pthread.h>

namespace lumisect {
namespace {

// An instruction the processor lacks, or one it refuses in user mode.
constexpr int kSignals[] = {SIGILL, SIGSEGV};
constexpr int kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);

std::recursive_mutex g_guardLock;
int g_depth = 0; // guards alive on the owner thread
bool g_installed = false;
struct sigaction g_previous[kSignalCount];
std::atomic<pthread_t> g_owner{};
std::atomic<bool> g_running{false};
sigjmp_buf g_resume;

int SignalIndex(int sig) {
    for (int i = 0; i < kSignalCount; ++i)
        if (kSignals[i] == sig)
            return i;
    return -1;
}

// A fault that is not ours goes where it would have gone without the guard.
void Forward(int sig, siginfo_t* info, void* context) {
    const int i = SignalIndex(sig);
    if (i < 0)
        return;
    const struct sigaction& previous = g_previous[i];
    if (previous.sa_flags & SA_SIGINFO) {
        if (previous.sa_sigaction)
            previous.sa_sigaction(sig, info, context);
        return;
    }
    if (previous.sa_handler == SIG_IGN)
        return;
    if (previous.sa_handler != SIG_DFL) {
        previous.sa_handler(sig);
        return;
    }
    // The default action: put it back, and let the faulting instruction run
    // again into it (or re-send a signal that another process sent).
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(sig, &fallback, nullptr);
    if (info && info->si_code <= 0)
        raise(sig);
}

void OnFault(int sig, siginfo_t* info, void* context) {
    if (g_running.load() && pthread_equal(pthread_self(), g_owner.load())) {
        g_running.store(false);
        siglongjmp(g_resume, 1);
    }
    Forward(sig, info, context);
}

} // namespace

FaultGuard::FaultGuard() {
    g_guardLock.lock();
    if (g_depth++ > 0)
        return;
    g_owner.store(pthread_self());
    struct sigaction action = {};
    action.sa_sigaction = OnFault;
    // SA_NODEFER leaves the signal mask as it was, so that leaving the
    // handler by a jump needs no mask saved and restored on every Run.
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    int done = 0;
    for (; done < kSignalCount; ++done)
        if (sigaction(kSignals[done], &action, &g_previous[done]) != 0)
            break;
    g_installed = done == kSignalCount;
    if (!g_installed)
        while (done-- > 0)
            sigaction(kSignals[done], &g_previous[done], nullptr);
}

FaultGuard::~FaultGuard() {
    if (--g_depth == 0 && g_installed) {
        for (int i = kSignalCount; i-- > 0;)
            sigaction(kSignals[i], &g_previous[i], nullptr);
        g_installed = false;
    }
    g_guardLock.unlock();
}

bool FaultGuard::Run(GuardedFn fn, void* context) {
    // Without the handlers a fault would end the process: report the code as
    // faulting rather than run it.
    if (!pthread_equal(pthread_self(), g_owner.load()) || !g_installed)
        return false;
    unsigned short controlWord = 0;
    asm volatile("fnstcw %0" : "=m"(controlWord));
    if (sigsetjmp(g_resume, 0) != 0) {
        // The x87 stack may hold what the faulting code loaded.
        asm volatile("fninit\n\tfldcw %0" : : "m"(controlWord));
        return false;
    }
    g_running.store(true);
    fn(context);
    g_running.store(false);
    return true;
}

} // namespace lumisect

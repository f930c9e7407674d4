// Faults become exceptions that a vectored handler sees first. Inside Run the
// handler resumes the thread at a recovery point of the calling stub, with the
// stack pointer the stub saved, so no compiler support for guarded blocks is
// needed.
#include "platform/guard.h"
#include "platform/win32/windows_support.h"

#include <mutex>

extern "C" {
// Calls fn(context) after storing its stack pointer in *savedEsp; 0 when fn
// returned, 1 when the handler resumed it at lsx_guard_resume.
int lsx_call_guarded(lumisect::GuardedFn fn, void* context, volatile DWORD* savedEsp);
void lsx_guard_resume();
}

// cdecl; callee-saved registers and the x87 control word live on the stub's
// frame, so the recovery point restores them from there.
asm(R"(
    .text
    .globl _lsx_call_guarded
    .globl _lsx_guard_resume
_lsx_call_guarded:
    pushl %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    subl $4, %esp
    fnstcw (%esp)
    movl 32(%esp), %eax
    movl %esp, (%eax)
    pushl 28(%esp)
    call *28(%esp)
    addl $4, %esp
    xorl %eax, %eax
    jmp 1f
_lsx_guard_resume:
    fninit
    fldcw (%esp)
    movl $1, %eax
1:
    addl $4, %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
)");

namespace lumisect {
namespace {

std::recursive_mutex g_guardLock;
int g_depth = 0;
PVOID g_handler = nullptr;
volatile DWORD g_owner = 0;
volatile LONG g_running = 0;
volatile DWORD g_resumeEsp = 0;

LONG CALLBACK OnException(EXCEPTION_POINTERS* info) {
    if (!g_running || GetCurrentThreadId() != g_owner)
        return EXCEPTION_CONTINUE_SEARCH;
    g_running = 0;
    info->ContextRecord->Esp = g_resumeEsp;
    info->ContextRecord->Eip = reinterpret_cast<DWORD>(&lsx_guard_resume);
    return EXCEPTION_CONTINUE_EXECUTION;
}

} // namespace

FaultGuard::FaultGuard() {
    g_guardLock.lock();
    if (g_depth++ > 0)
        return;
    g_owner = GetCurrentThreadId();
    g_handler = AddVectoredExceptionHandler(1, OnException);
}

FaultGuard::~FaultGuard() {
    if (--g_depth == 0 && g_handler) {
        RemoveVectoredExceptionHandler(g_handler);
        g_handler = nullptr;
    }
    g_guardLock.unlock();
}

bool FaultGuard::Run(GuardedFn fn, void* context) {
    // Without the handler a fault would end the process: report the code as
    // faulting rather than run it.
    if (GetCurrentThreadId() != g_owner || !g_handler)
        return false;
    g_running = 1;
    const int faulted = lsx_call_guarded(fn, context, &g_resumeEsp);
    g_running = 0;
    return faulted == 0;
}

} // namespace lumisect

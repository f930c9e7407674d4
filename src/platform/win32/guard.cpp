// Faults become exceptions that a vectored handler sees first. Inside Run the
// handler resumes the thread at a recovery point of the calling stub, with the
// stack pointer the stub saved, so no compiler support for guarded blocks is
// needed.
#include "platform/guard.h"
#include "platform/win32/windows_support.h"

#include <mutex>

extern "C" {
// Calls fn(context) after storing its stack pointer in *savedSp; 0 when fn
// returned, 1 when the handler resumed it at lsx_guard_resume.
int lsx_call_guarded(lumisect::GuardedFn fn, void* context, volatile DWORD_PTR* savedSp);
void lsx_guard_resume();
}

#if defined(__x86_64__)

// x64 convention: fn in rcx, context in rdx, savedSp in r8. The faulting code
// may have left any register changed, so the recovery point takes back every
// callee-saved one (rbx, rbp, rdi, rsi, r12-r15, xmm6-xmm15) and both control
// words (MXCSR, x87) from the stub's frame, and clears the direction flag.
// The frame: 32 bytes of shadow space for fn, MXCSR at 32, the x87 control
// word at 36, xmm6-xmm15 from 48 on. With the return address and the eight
// pushes, 216 more bytes keep the stack 16-byte aligned at the call. The
// unwind directives let the system walk through the stub like any function.
asm(R"(
    .text
    .globl lsx_call_guarded
    .globl lsx_guard_resume
    .def lsx_call_guarded; .scl 2; .type 32; .endef
    .seh_proc lsx_call_guarded
lsx_call_guarded:
    .irp r, rbp, rbx, rdi, rsi, r12, r13, r14, r15
    pushq %\r
    .seh_pushreg %\r
    .endr
    subq $216, %rsp
    .seh_stackalloc 216
    .irp n, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    movups %xmm\n, 48+(\n-6)*16(%rsp)
    .seh_savexmm %xmm\n, 48+(\n-6)*16
    .endr
    .seh_endprologue
    stmxcsr 32(%rsp)
    fnstcw 36(%rsp)
    movq %rsp, (%r8)
    movq %rcx, %rax
    movq %rdx, %rcx
    call *%rax
    xorl %eax, %eax
    jmp 1f
lsx_guard_resume:
    cld
    fninit
    fldcw 36(%rsp)
    ldmxcsr 32(%rsp)
    movl $1, %eax
1:
    .irp n, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    movups 48+(\n-6)*16(%rsp), %xmm\n
    .endr
    addq $216, %rsp
    .irp r, r15, r14, r13, r12, rsi, rdi, rbx, rbp
    popq %\r
    .endr
    ret
    .seh_endproc
)");

#else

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

#endif

namespace lumisect {
namespace {

std::recursive_mutex g_guardLock;
int g_depth = 0;
PVOID g_handler = nullptr;
volatile DWORD g_owner = 0;
volatile LONG g_running = 0;
volatile DWORD_PTR g_resumeSp = 0;

LONG CALLBACK OnException(EXCEPTION_POINTERS* info) {
    if (!g_running || GetCurrentThreadId() != g_owner)
        return EXCEPTION_CONTINUE_SEARCH;
    g_running = 0;
#if defined(__x86_64__)
    info->ContextRecord->Rsp = g_resumeSp;
    info->ContextRecord->Rip = reinterpret_cast<DWORD_PTR>(&lsx_guard_resume);
#else
    info->ContextRecord->Esp = g_resumeSp;
    info->ContextRecord->Eip = reinterpret_cast<DWORD_PTR>(&lsx_guard_resume);
#endif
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
    const int faulted = lsx_call_guarded(fn, context, &g_resumeSp);
    g_running = 0;
    return faulted == 0;
}

} // namespace lumisect

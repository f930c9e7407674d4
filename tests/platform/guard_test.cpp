// The fault guard, driven by an instruction that always faults.
#include "platform/guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

#if defined(_WIN32)
#include "platform/win32/windows_support.h"
#else
#include <csetjmp>
#include <csignal>
#endif

namespace lumisect {
namespace {

// Raises illegal-instruction faults inside and outside FaultGuard::Run and checks who handles them
// and what state is left. Run calls a function with one argument and returns true if it came back,
// or false if it faulted. A guard covers its own thread, and only during Run; other faults belong
// to the handler installed before or beside it. That is tested with signals on POSIX systems and
// with vectored handlers on Windows. On 64-bit Windows, assembly helpers also compare the
// registers before and after a fault.
void Ud2(void*) {
    asm volatile("ud2");
}
// Shows through its argument whether Run really called the function.
void Count(void* counter) {
    ++*static_cast<int*>(counter);
}
// Leaves two values on the x87 stack when it faults.
void LoadThenFault(void*) {
    asm volatile("fld1\n\tfld1\n\tud2");
}

// Bits 11 to 13 hold the number of the register on top of the x87 stack, which is 0 when the stack
// is empty after a reset.
unsigned short X87StatusWord() {
    unsigned short status = 0;
    asm volatile("fnstsw %0" : "=m"(status));
    return status;
}
unsigned short X87ControlWord() {
    unsigned short control = 0;
    asm volatile("fnstcw %0" : "=m"(control));
    return control;
}

TEST(FaultGuard, FaultEndsOnlyTheGuardedCall) {
    FaultGuard guard;
    int count = 0;
    // Repeats the pair to show that one guard survives several faults and can still make ordinary
    // calls after each.
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(guard.Run(Ud2, nullptr));
        EXPECT_TRUE(guard.Run(Count, &count));
    }
    EXPECT_EQ(count, 3);
}

TEST(FaultGuard, FaultLeavesTheX87StackEmpty) {
    const unsigned short control = X87ControlWord();
    {
        FaultGuard guard;
        EXPECT_FALSE(guard.Run(LoadThenFault, nullptr));
    }
    // Two loads move the top from 0 down to 6, so a fault without clean-up would give 6 here.
    EXPECT_EQ((X87StatusWord() >> 11) & 7, 0) << "x87 stack top moved";
    EXPECT_EQ(X87ControlWord(), control);
    // Floating point still works (on i686 this goes through the x87 stack).
    volatile double a = 1.5, b = 2.25;
    // Both factors and the product are exact in binary, so the comparison needs no tolerance. The
    // volatile operands keep the product from being computed at compile time.
    EXPECT_EQ(a * b, 3.375);
}

TEST(FaultGuard, OneGuardAtATime) {
    std::atomic<bool> entered{false};
    // Declared outside the block because it can only be joined once the first guard is gone: the
    // second guard's constructor waits for that, and a join inside the block would wait forever.
    std::thread other;
    {
        FaultGuard guard;
        other = std::thread([&] {
            FaultGuard second;
            entered = true;
            EXPECT_FALSE(second.Run(Ud2, nullptr));
        });
        // Gives the other thread time to reach the constructor. If it starts later than that, the
        // flag is still false and the check below holds as well.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_FALSE(entered.load());
    }
    other.join();
    EXPECT_TRUE(entered.load());
}

TEST(FaultGuard, RunRefusesOtherThreads) {
    FaultGuard guard;
    int count = 0;
    // Run returns false here without calling Count, so false does not by itself mean that a fault
    // happened. The thread creates no guard of its own and can be joined at once.
    std::thread([&] { EXPECT_FALSE(guard.Run(Count, &count)); }).join();
    EXPECT_EQ(count, 0);
}

#if !defined(_WIN32)

// One buffer for each thread, because a jump must land in a frame of the thread that faulted.
thread_local sigjmp_buf t_escape;
std::atomic<int> g_previousCalls{0};

void PreviousHandler(int) {
    ++g_previousCalls;
    // The handler has to jump away: returning would run the same ud2 again and fault without end.
    siglongjmp(t_escape, 1);
}

// Installs a handler before the test body creates its guard, so the guard finds a previous one to
// restore or pass faults to. The old action comes back after each test.
class PreviousSigill : public ::testing::Test {
protected:
    void SetUp() override {
        g_previousCalls = 0;
        struct sigaction mine = {};
        mine.sa_handler = PreviousHandler;
        sigemptyset(&mine.sa_mask);
        ASSERT_EQ(sigaction(SIGILL, &mine, &m_saved), 0);
    }
    void TearDown() override { sigaction(SIGILL, &m_saved, nullptr); }

    static void FaultOutsideTheGuard() {
        // The 1 saves the signal mask too. SIGILL is blocked while its handler runs, and the jump
        // leaves without returning, so the mask must be restored or the next ud2 would end the
        // process.
        if (sigsetjmp(t_escape, 1) == 0)
            Ud2(nullptr);
    }

private:
    struct sigaction m_saved = {};
};

TEST_F(PreviousSigill, IsBackAfterTheGuard) {
    {
        FaultGuard guard;
        EXPECT_FALSE(guard.Run(Ud2, nullptr));
    }
    // The guarded fault must not have reached the earlier handler.
    EXPECT_EQ(g_previousCalls.load(), 0);
    struct sigaction now = {};
    sigaction(SIGILL, nullptr, &now);
    EXPECT_EQ(now.sa_handler, &PreviousHandler);
    FaultOutsideTheGuard();
    EXPECT_EQ(g_previousCalls.load(), 1);
}

TEST_F(PreviousSigill, GetsFaultsOfOtherThreadsDuringTheGuard) {
    FaultGuard guard;
    // The function is static, so the thread can run it without the fixture object. It faults while
    // the guard exists, but on a thread the guard does not cover.
    std::thread(FaultOutsideTheGuard).join();
    EXPECT_EQ(g_previousCalls.load(), 1);
    // A fault of the guard's own thread outside Run is not the guard's either.
    FaultOutsideTheGuard();
    EXPECT_EQ(g_previousCalls.load(), 2);
    EXPECT_FALSE(guard.Run(Ud2, nullptr));
    EXPECT_EQ(g_previousCalls.load(), 2);
}

#else

std::atomic<int> g_skipped{0};

// Another component's handler, behind the guard's: steps over a ud2.
LONG CALLBACK SkipUd2(EXCEPTION_POINTERS* info) {
    // Other exceptions are passed on, since skipping two bytes makes sense only for a ud2.
    if (info->ExceptionRecord->ExceptionCode != EXCEPTION_ILLEGAL_INSTRUCTION)
        return EXCEPTION_CONTINUE_SEARCH;
    ++g_skipped;
#if defined(__x86_64__)
    // A ud2 is two bytes long, so execution continues with the instruction after it.
    info->ContextRecord->Rip += 2;
#else
    info->ContextRecord->Eip += 2;
#endif
    return EXCEPTION_CONTINUE_EXECUTION;
}

TEST(FaultGuard, FaultsOutsideRunGoToOtherHandlers) {
    g_skipped = 0;
    // The 0 puts this handler at the end of the list, so handlers ahead of it see the fault first.
    PVOID handler = AddVectoredExceptionHandler(0, SkipUd2);
    ASSERT_NE(handler, nullptr);
    {
        FaultGuard guard;
        std::thread([] { Ud2(nullptr); }).join();
        EXPECT_EQ(g_skipped.load(), 1);
        // The count stays at 1, because the guard handles this fault before it gets to SkipUd2.
        EXPECT_FALSE(guard.Run(Ud2, nullptr));
        EXPECT_EQ(g_skipped.load(), 1);
        Ud2(nullptr); // the guard's thread, but not inside Run
        EXPECT_EQ(g_skipped.load(), 2);
    }
    Ud2(nullptr);
    EXPECT_EQ(g_skipped.load(), 3);
    // Without this, an illegal instruction in a later test would be skipped silently.
    RemoveVectoredExceptionHandler(handler);
}

#if defined(__x86_64__)

// What the caller of Run holds after a fault, beside what it held before.
struct CallerState {
    std::uint64_t gpr[8];     // rbx, rbp, rdi, rsi, r12, r13, r14, r15
    std::uint64_t xmm[10][2]; // xmm6 to xmm15
    std::uint64_t stackDelta; // rsp after the call less rsp before
    std::uint64_t directionFlag;
    // The assembly stores the first of each pair right before the call and the second after it, at
    // offsets 240 and 244, and at 248 and 250.
    std::uint32_t mxcsrBefore, mxcsrAfter;
    std::uint16_t x87Before, x87After;
};
// The assembly writes these fields by number, so moving or resizing one must fail the build. The 8
// general registers take 64 bytes and the 10 XMM registers 160, which puts stackDelta at 224.
static_assert(offsetof(CallerState, xmm) == 64 && offsetof(CallerState, stackDelta) == 224 &&
              offsetof(CallerState, directionFlag) == 232 &&
              offsetof(CallerState, mxcsrBefore) == 240 && offsetof(CallerState, x87Before) == 248);

extern "C" {
// Fills every callee-saved register with a pattern, calls guard->Run(fn,
// nullptr) and records what it then holds. Gives Run's result.
bool lsx_test_run_with_patterns(FaultGuard* guard, GuardedFn fn, CallerState* seen);
// Changes every callee-saved register, the stack pointer, both control words
// and the direction flag, then faults.
void lsx_test_clobber_and_fault(void*);
// Rows are 16 bytes apart. The general registers use the first half of rows 0 to 7, and XMM
// register 6 + i uses the whole of row 8 + i, at byte 128 + 16 * i.
extern const std::uint64_t lsx_test_patterns[18][2];
}

// The patterns: eight general registers, then ten XMM registers.
asm(R"(
    .section .rdata,"dr"
    .p2align 4
    .globl lsx_test_patterns
lsx_test_patterns:
    .quad 0x1111111111111111, 0
    .quad 0x2222222222222222, 0
    .quad 0x3333333333333333, 0
    .quad 0x4444444444444444, 0
    .quad 0x5555555555555555, 0
    .quad 0x6666666666666666, 0
    .quad 0x7777777777777777, 0
    .quad 0x0123456789ABCDEF, 0
    .quad 0x0606060606060606, 0x6060606060606060
    .quad 0x0707070707070707, 0x7070707070707070
    .quad 0x0808080808080808, 0x8080808080808080
    .quad 0x0909090909090909, 0x9090909090909090
    .quad 0x0A0A0A0A0A0A0A0A, 0xA0A0A0A0A0A0A0A0
    .quad 0x0B0B0B0B0B0B0B0B, 0xB0B0B0B0B0B0B0B0
    .quad 0x0C0C0C0C0C0C0C0C, 0xC0C0C0C0C0C0C0C0
    .quad 0x0D0D0D0D0D0D0D0D, 0xD0D0D0D0D0D0D0D0
    .quad 0x0E0E0E0E0E0E0E0E, 0xE0E0E0E0E0E0E0E0
    .quad 0x0F0F0F0F0F0F0F0F, 0xF0F0F0F0F0F0F0F0

    .text
    .globl lsx_test_run_with_patterns
lsx_test_run_with_patterns:
    .irp r, rbp, rbx, rdi, rsi, r12, r13, r14, r15
    pushq %\r
    .endr
    subq $216, %rsp
    .irp n, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    movups %xmm\n, 48+(\n-6)*16(%rsp)
    .endr
    movq %r8, 32(%rsp)
    movq %rsp, 40(%rsp)
    stmxcsr 240(%r8)
    fnstcw 248(%r8)
    leaq lsx_test_patterns(%rip), %rax
    movq 0(%rax), %rbx
    movq 16(%rax), %rbp
    movq 32(%rax), %rdi
    movq 48(%rax), %rsi
    movq 64(%rax), %r12
    movq 80(%rax), %r13
    movq 96(%rax), %r14
    movq 112(%rax), %r15
    .irp n, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    movups 128+(\n-6)*16(%rax), %xmm\n
    .endr
    xorl %r8d, %r8d
    call _ZN8lumisect10FaultGuard3RunEPFvPvES1_
    movzbl %al, %eax
    movq 32(%rsp), %r8
    movq %rbx, 0(%r8)
    movq %rbp, 8(%r8)
    movq %rdi, 16(%r8)
    movq %rsi, 24(%r8)
    movq %r12, 32(%r8)
    movq %r13, 40(%r8)
    movq %r14, 48(%r8)
    movq %r15, 56(%r8)
    .irp n, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    movups %xmm\n, 64+(\n-6)*16(%r8)
    .endr
    movq %rsp, %rcx
    subq 40(%rsp), %rcx
    movq %rcx, 224(%r8)
    pushfq
    popq %rcx
    andq $0x400, %rcx
    movq %rcx, 232(%r8)
    cld
    stmxcsr 244(%r8)
    fnstcw 250(%r8)
    .irp n, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    movups 48+(\n-6)*16(%rsp), %xmm\n
    .endr
    addq $216, %rsp
    .irp r, r15, r14, r13, r12, rsi, rdi, rbx, rbp
    popq %\r
    .endr
    ret

    .globl lsx_test_clobber_and_fault
lsx_test_clobber_and_fault:
    movq $-1, %rbx
    movq $-2, %rbp
    movq $-3, %rdi
    movq $-4, %rsi
    movq $-5, %r12
    movq $-6, %r13
    movq $-7, %r14
    movq $-8, %r15
    .irp n, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    pcmpeqd %xmm\n, %xmm\n
    .endr
    subq $264, %rsp
    movl $0xFF80, (%rsp)
    ldmxcsr (%rsp)
    movw $0x0C7F, 4(%rsp)
    fldcw 4(%rsp)
    fld1
    std
    ud2
)");

// Changes the control word for the calling thread, so the test that uses it puts the old value
// back.
void SetX87ControlWord(unsigned short control) {
    asm volatile("fldcw %0" : : "m"(control));
}

TEST(FaultGuard, FaultLeavesTheCallersRegistersAsTheyWere) {
    CallerState seen = {};
    const unsigned short control = X87ControlWord();
    {
        FaultGuard guard;
        // Not the value a reset gives (0x37F): double precision.
        SetX87ControlWord(0x27F);
        EXPECT_FALSE(lsx_test_run_with_patterns(&guard, lsx_test_clobber_and_fault, &seen));
        SetX87ControlWord(control);
    }
    // Confirms that the call started from the unusual control word; without that, the comparison
    // with x87After could not tell a restore from a plain reset.
    EXPECT_EQ(seen.x87Before, 0x27F);
    const char* names[8] = {"rbx", "rbp", "rdi", "rsi", "r12", "r13", "r14", "r15"};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(seen.gpr[i], lsx_test_patterns[i][0]) << names[i];
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(seen.xmm[i][0], lsx_test_patterns[8 + i][0]) << "xmm" << 6 + i;
        EXPECT_EQ(seen.xmm[i][1], lsx_test_patterns[8 + i][1]) << "xmm" << 6 + i;
    }
    // The faulting function lowers the stack pointer by 264 bytes and sets the direction flag, so
    // both zeros show that the state was put back.
    EXPECT_EQ(seen.stackDelta, 0u);
    EXPECT_EQ(seen.directionFlag, 0u);
    // The low six bits are sticky exception flags that arithmetic may set along the way, so the
    // comparison leaves them out.
    EXPECT_EQ(seen.mxcsrAfter & ~0x3Fu, seen.mxcsrBefore & ~0x3Fu) << "MXCSR control bits";
    EXPECT_EQ(seen.x87After, seen.x87Before);
    EXPECT_EQ((X87StatusWord() >> 11) & 7, 0) << "x87 stack top moved";
}

// The counterpart without a fault: the normal way out of Run must restore the same registers, and
// the patterns come back unchanged through an empty function.
TEST(FaultGuard, ReturningCallKeepsTheCallersRegisters) {
    CallerState seen = {};
    {
        FaultGuard guard;
        EXPECT_TRUE(lsx_test_run_with_patterns(
            &guard, [](void*) {}, &seen));
    }
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(seen.gpr[i], lsx_test_patterns[i][0]) << i;
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(seen.xmm[i][0], lsx_test_patterns[8 + i][0]) << "xmm" << 6 + i;
    EXPECT_EQ(seen.stackDelta, 0u);
}

#endif

#endif

} // namespace
} // namespace lumisect

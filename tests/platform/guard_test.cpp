// The fault guard, driven by an instruction that always faults.
#include "platform/guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#if defined(_WIN32)
#include "platform/win32/windows_support.h"
#else
#include <csetjmp>
#include <csignal>
#endif

namespace lumisect {
namespace {

void Ud2(void*) {
    asm volatile("ud2");
}
void Count(void* counter) {
    ++*static_cast<int*>(counter);
}
// Leaves two values on the x87 stack when it faults.
void LoadThenFault(void*) {
    asm volatile("fld1\n\tfld1\n\tud2");
}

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
    EXPECT_EQ((X87StatusWord() >> 11) & 7, 0) << "x87 stack top moved";
    EXPECT_EQ(X87ControlWord(), control);
    // Floating point still works (on i686 this goes through the x87 stack).
    volatile double a = 1.5, b = 2.25;
    EXPECT_EQ(a * b, 3.375);
}

TEST(FaultGuard, OneGuardAtATime) {
    std::atomic<bool> entered{false};
    std::thread other;
    {
        FaultGuard guard;
        other = std::thread([&] {
            FaultGuard second;
            entered = true;
            EXPECT_FALSE(second.Run(Ud2, nullptr));
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_FALSE(entered.load());
    }
    other.join();
    EXPECT_TRUE(entered.load());
}

TEST(FaultGuard, RunRefusesOtherThreads) {
    FaultGuard guard;
    int count = 0;
    std::thread([&] { EXPECT_FALSE(guard.Run(Count, &count)); }).join();
    EXPECT_EQ(count, 0);
}

#if !defined(_WIN32)

thread_local sigjmp_buf t_escape;
std::atomic<int> g_previousCalls{0};

void PreviousHandler(int) {
    ++g_previousCalls;
    siglongjmp(t_escape, 1);
}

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
    EXPECT_EQ(g_previousCalls.load(), 0);
    struct sigaction now = {};
    sigaction(SIGILL, nullptr, &now);
    EXPECT_EQ(now.sa_handler, &PreviousHandler);
    FaultOutsideTheGuard();
    EXPECT_EQ(g_previousCalls.load(), 1);
}

TEST_F(PreviousSigill, GetsFaultsOfOtherThreadsDuringTheGuard) {
    FaultGuard guard;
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
    if (info->ExceptionRecord->ExceptionCode != EXCEPTION_ILLEGAL_INSTRUCTION)
        return EXCEPTION_CONTINUE_SEARCH;
    ++g_skipped;
    info->ContextRecord->Eip += 2;
    return EXCEPTION_CONTINUE_EXECUTION;
}

TEST(FaultGuard, FaultsOutsideRunGoToOtherHandlers) {
    g_skipped = 0;
    PVOID handler = AddVectoredExceptionHandler(0, SkipUd2);
    ASSERT_NE(handler, nullptr);
    {
        FaultGuard guard;
        std::thread([] { Ud2(nullptr); }).join();
        EXPECT_EQ(g_skipped.load(), 1);
        EXPECT_FALSE(guard.Run(Ud2, nullptr));
        EXPECT_EQ(g_skipped.load(), 1);
        Ud2(nullptr); // the guard's thread, but not inside Run
        EXPECT_EQ(g_skipped.load(), 2);
    }
    Ud2(nullptr);
    EXPECT_EQ(g_skipped.load(), 3);
    RemoveVectoredExceptionHandler(handler);
}

#endif

} // namespace
} // namespace lumisect

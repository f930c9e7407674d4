// What reaches a caller across the binary interface when the code behind it
// throws: a result code for every kind of exception, and nothing else.
#include "platform/abi_edge.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace lumisect {
namespace {

// Passes bodies that return or throw through the two wrappers and checks what comes out.
// ResultFromException hands on the body's own result, turns a lack of memory into E_OUTOFMEMORY
// and other exceptions into E_FAIL. RunWithoutThrowing serves code without a result and reports
// whether it reached its end.
TEST(AbiEdge, EveryExceptionBecomesItsResultCode) {
    struct Case {
        const char* what;
        std::function<HRESULT()> body;
        HRESULT expected;
    };
    // A body that only throws has to name HRESULT as its return type, since the compiler would
    // otherwise deduce void.
    const Case cases[] = {
        {"no exception: the body's own result", [] { return S_FALSE; }, S_FALSE},
        {"no memory", []() -> HRESULT { throw std::bad_alloc(); }, E_OUTOFMEMORY},
        {"a length no container holds",
         [] {
             // Asking for more than max_size() throws std::length_error, which is not a
             // std::bad_alloc.
             std::vector<char> v;
             v.reserve(v.max_size() + 1);
             return S_OK;
         },
         E_OUTOFMEMORY},
        {"another standard exception", []() -> HRESULT { throw std::out_of_range("index"); },
         E_FAIL},
        {"a system error",
         []() -> HRESULT { throw std::system_error(std::make_error_code(std::errc::io_error)); },
         E_FAIL},
        {"not an exception class at all", []() -> HRESULT { throw 42; }, E_FAIL},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ResultFromException(c.body), c.expected) << c.what;
}

TEST(AbiEdge, StepsWithoutAResultStopAtTheThrow) {
    int steps = 0;
    EXPECT_TRUE(RunWithoutThrowing([&] { ++steps; }));
    EXPECT_FALSE(RunWithoutThrowing([&] {
        ++steps;
        throw std::bad_alloc();
    }));
    // Work done before the throw stays done: the second body counted its step and then failed.
    EXPECT_EQ(steps, 2);
}

} // namespace
} // namespace lumisect

// The edge of the binary interface. A C++ exception must never leave an
// export, a COM method or a plug-in entry point: the caller may not be C++ at
// all, and even a C++ caller was built against result codes. Every entry
// point that can reach a throwing allocation runs its body through one of
// these, which turn the exception into the code the caller understands.
#pragma once

#include "platform/com.h"

#include <new>
#include <stdexcept>

namespace lumisect {

// The code for the exception being handled; only inside a catch block.
inline HRESULT ResultFromCaughtException() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const std::length_error&) {
        return E_OUTOFMEMORY; // a size no container could ever hold
    } catch (...) {
        return E_FAIL;
    }
}

// `body()` returns an HRESULT; an exception leaving it becomes its code.
template <typename Body> HRESULT ResultFromException(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return ResultFromCaughtException();
    }
}

// For steps with no result to report (teardown, Release): an exception ends
// `body()` early and is dropped. False when that happened.
template <typename Body> bool RunWithoutThrowing(Body&& body) noexcept {
    try {
        body();
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace lumisect

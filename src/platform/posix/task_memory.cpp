#include "platform/com.h"

#include <cstdlib>

extern "C" {

__attribute__((visibility("default"))) void* CoTaskMemAlloc(SIZE_T size) {
    // A zero-byte request still yields a unique block, as hosts expect.
    return std::malloc(size ? size : 1);
}

__attribute__((visibility("default"))) void* CoTaskMemRealloc(void* p, SIZE_T size) {
    return std::realloc(p, size ? size : 1);
}

__attribute__((visibility("default"))) void CoTaskMemFree(void* p) { std::free(p); }
}

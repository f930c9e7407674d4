// The first base of every effect object: one pointer-wide slot that holds the
// reference count of a standalone object or the controlling outer unknown of a
// contained one, and the object's own lock.
#pragma once

#include "platform/sync.h"

namespace lumisect {

class ObjectRoot {
public:
    ObjectRoot() = default;
    ObjectRoot(const ObjectRoot&) = delete;
    ObjectRoot& operator=(const ObjectRoot&) = delete;

    union {
        LONG_PTR volatile m_refCount = 0;
        IUnknown* m_outer;
    };
    OwnedLock m_lock;

protected:
    ~ObjectRoot() = default;
};

} // namespace lumisect

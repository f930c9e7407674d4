// A minimal owning interface pointer: one reference, released on destruction.
#pragma once

#include "platform/com.h"

#include <utility>

namespace lumisect {

template <typename T> class ComPtr {
public:
    ComPtr() = default;
    // Takes over a reference the caller holds (or none).
    explicit ComPtr(T* adopted) noexcept : m_p(adopted) {}
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ComPtr(ComPtr&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
    ComPtr& operator=(ComPtr&& other) noexcept {
        if (this != &other) {
            Reset();
            m_p = std::exchange(other.m_p, nullptr);
        }
        return *this;
    }
    ~ComPtr() { Reset(); }

    void Reset() {
        if (T* p = std::exchange(m_p, nullptr))
            p->Release();
    }
    T* Get() const { return m_p; }
    // Hands the reference to the caller.
    T* Detach() { return std::exchange(m_p, nullptr); }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

    // For out-parameters: drops the current reference first.
    T** Put() {
        Reset();
        return &m_p;
    }
    void** PutVoid() { return reinterpret_cast<void**>(Put()); }

    // Asks `from` for interface `iid`; false (and empty) when it is not offered.
    template <typename U> bool QueryFrom(U* from, REFIID iid) {
        Reset();
        if (!from)
            return false;
        if (FAILED(from->QueryInterface(iid, PutVoid())))
            m_p = nullptr;
        return m_p != nullptr;
    }

private:
    T* m_p = nullptr;
};

} // namespace lumisect

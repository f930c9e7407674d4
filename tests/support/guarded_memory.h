// Memory placed right between no-access pages: the block ends exactly where
// such a page begins and another lies before it, so that a read or write one
// byte outside faults at once, in every build (the sanitizer builds see heap
// overruns too, the others would not).
//
//   GuardedBytes block(88);        // 88 bytes, the 89th faults
//   block.Allocate(0);             // a zero-size block still has an address
//   block.Seal();                  // from now on any access faults
//
// data() is null when the memory could not be had. The start is not aligned
// beyond what the size gives.
#pragma once

#include "support/test_platform.h"

#include <cstddef>
#include <cstdint>

namespace lumisect::testing {

class GuardedBytes {
public:
    GuardedBytes() = default;
    explicit GuardedBytes(std::size_t size) { Allocate(size); }
    ~GuardedBytes() { Free(); }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;

    // Gives back the current block and makes a new one of `size` bytes.
    void Allocate(std::size_t size) {
        Free();
        const std::size_t page = PageSize();
        const std::size_t body = (size + page - 1) / page * page;
        void* base = sys::ReservePages(body + 2 * page);
        if (!base)
            return;
        m_base = static_cast<std::uint8_t*>(base);
        m_mapped = body + 2 * page;
        if (body && !sys::ProtectPages(m_base + page, body, true)) {
            Free();
            return;
        }
        m_data = m_base + page + body - size;
        m_size = size;
    }

    // Makes the block unreadable from now on.
    void Seal() {
        const std::size_t page = PageSize();
        if (m_base && m_mapped > 2 * page)
            sys::ProtectPages(m_base + page, m_mapped - 2 * page, false);
    }

    void Free() {
        if (m_base)
            sys::ReleasePages(m_base, m_mapped);
        m_base = m_data = nullptr;
        m_size = m_mapped = 0;
    }

    std::uint8_t* data() const { return m_data; }
    std::size_t size() const { return m_size; }

    static std::size_t PageSize() {
        static const std::size_t page = sys::PageSize();
        return page;
    }

private:
    std::uint8_t* m_base = nullptr;
    std::uint8_t* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_mapped = 0;
};

} // namespace lumisect::testing

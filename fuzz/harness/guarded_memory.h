// Memory placed right against unmapped pages: the block ends exactly where a
// PROT_NONE page begins and another such page lies before it, so a read or
// write one byte outside faults at once.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace lumisect::fuzz {

class GuardedBlock {
public:
    GuardedBlock() = default;
    explicit GuardedBlock(std::size_t size) { Allocate(size); }
    ~GuardedBlock() { Free(); }
    GuardedBlock(const GuardedBlock&) = delete;
    GuardedBlock& operator=(const GuardedBlock&) = delete;

    // A zero-size block still has a valid, unreadable address.
    void Allocate(std::size_t size) {
        Free();
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t body = (size + page - 1) / page * page;
        m_mapped = body + 2 * page;
        void* base = mmap(nullptr, m_mapped, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED)
            std::abort();
        m_base = static_cast<std::uint8_t*>(base);
        if (body && mprotect(m_base + page, body, PROT_READ | PROT_WRITE) != 0)
            std::abort();
        m_data = m_base + page + body - size;
        m_size = size;
    }

    // Makes the block unreadable from now on.
    void Seal() {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        if (m_base && m_mapped > 2 * page)
            mprotect(m_base + page, m_mapped - 2 * page, PROT_NONE);
    }

    void Free() {
        if (m_base)
            munmap(m_base, m_mapped);
        m_base = m_data = nullptr;
        m_size = m_mapped = 0;
    }

    std::uint8_t* data() const { return m_data; }
    std::size_t size() const { return m_size; }

private:
    std::uint8_t* m_base = nullptr;
    std::uint8_t* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_mapped = 0;
};

} // namespace lumisect::fuzz

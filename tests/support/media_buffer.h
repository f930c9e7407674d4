// An IMediaBuffer of the tests' own, and memory that faults one byte past its
// end.
//
//   TestBuffer in(691200);              // guarded: ends right before a no-access page
//   in.Fill(bytes); in.SetLength(n);     // contents and current length
//   effect.ProcessInput(0, &in, ...);
//   EXPECT_EQ(in.RefCount(), 1);         // the test's own reference only
//   in.FailGetMaxLength(E_FAIL);         // make one method fail
//
// The test owns the object (on the stack or in a container): Release never
// deletes it, so a count that drops below the test's own reference is seen
// (RefCount() < 1) instead of freeing memory under the test.
#pragma once

#include "effect/guids.h"
#include "platform/dmo.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#if defined(_WIN32)
// windows.h comes in through platform/com.h.
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace lumisect::testing {

// `size` bytes that end exactly where a no-access page begins, so that an
// access past the end faults in the test rather than passing unseen. The
// start is not aligned beyond what `size` gives. data() is null when the
// memory could not be had.
class GuardedBytes {
public:
    explicit GuardedBytes(std::size_t size) : m_size(size) {
        const std::size_t page = PageSize();
        const std::size_t dataPages = (size + page - 1) / page;
        m_mapped = (dataPages + 1) * page;
#if defined(_WIN32)
        void* base = VirtualAlloc(nullptr, m_mapped, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        DWORD old = 0;
        if (base && !VirtualProtect(static_cast<BYTE*>(base) + dataPages * page, page,
                                    PAGE_NOACCESS, &old)) {
            VirtualFree(base, 0, MEM_RELEASE);
            base = nullptr;
        }
#else
        void* base =
            mmap(nullptr, m_mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED)
            base = nullptr;
        if (base && mprotect(static_cast<BYTE*>(base) + dataPages * page, page, PROT_NONE) != 0) {
            munmap(base, m_mapped);
            base = nullptr;
        }
#endif
        m_base = base;
        if (base)
            m_data = static_cast<BYTE*>(base) + dataPages * page - size;
    }
    ~GuardedBytes() {
        if (!m_base)
            return;
#if defined(_WIN32)
        VirtualFree(m_base, 0, MEM_RELEASE);
#else
        munmap(m_base, m_mapped);
#endif
    }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;

    BYTE* data() const {
        return m_data;
    }
    std::size_t size() const {
        return m_size;
    }

    static std::size_t PageSize() {
#if defined(_WIN32)
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        return info.dwPageSize;
#else
        return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
#endif
    }

private:
    std::size_t m_size;
    std::size_t m_mapped = 0;
    void* m_base = nullptr;
    BYTE* m_data = nullptr;
};

class TestBuffer final : public IMediaBuffer {
public:
    enum class Memory {
        Guarded, // ends right before a no-access page
        Heap,    // an exactly sized heap block (the sanitizer build checks it)
    };

    // A buffer of `maxLength` bytes, all 0xEE, with a current length of 0.
    explicit TestBuffer(DWORD maxLength, Memory memory = Memory::Guarded) : m_maxLength(maxLength) {
        if (memory == Memory::Guarded) {
            m_guarded = std::make_unique<GuardedBytes>(maxLength);
            m_data = m_guarded->data();
        } else {
            m_heap.resize(maxLength);
            m_data = m_heap.data();
        }
        if (m_data)
            std::memset(m_data, 0xEE, maxLength);
    }
    TestBuffer(const TestBuffer&) = delete;
    TestBuffer& operator=(const TestBuffer&) = delete;

    // Copies `bytes` (at most the capacity) to the start of the buffer and
    // makes that the length.
    void Fill(const std::vector<BYTE>& bytes) {
        m_length = bytes.size() < m_maxLength ? static_cast<DWORD>(bytes.size()) : m_maxLength;
        if (m_length)
            std::memcpy(m_data, bytes.data(), m_length);
    }

    BYTE* data() const { return m_data; }
    DWORD length() const { return m_length; }
    DWORD maxLength() const { return m_maxLength; }
    std::vector<BYTE> Contents() const { return {m_data, m_data + m_length}; }
    // Every byte up to the capacity, whatever the length says.
    std::vector<BYTE> AllBytes() const { return {m_data, m_data + m_maxLength}; }
    LONG RefCount() const { return m_refs.load(); }
    int SetLengthCalls() const { return m_setLengthCalls; }

    // Makes the named method fail with `hr` from now on (S_OK to stop).
    void FailGetBufferAndLength(HRESULT hr) { m_failGetBuffer = hr; }
    void FailGetMaxLength(HRESULT hr) { m_failGetMaxLength = hr; }
    void FailSetLength(HRESULT hr) { m_failSetLength = hr; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        if (GuidEquals(riid, ids::IID_IUnknown) || GuidEquals(riid, ids::IID_IMediaBuffer)) {
            *ppv = static_cast<IMediaBuffer*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++m_refs); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--m_refs); }

    HRESULT STDMETHODCALLTYPE SetLength(DWORD cbLength) override {
        ++m_setLengthCalls;
        if (FAILED(m_failSetLength))
            return m_failSetLength;
        if (cbLength > m_maxLength)
            return E_INVALIDARG;
        m_length = cbLength;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetMaxLength(DWORD* pcbMaxLength) override {
        if (FAILED(m_failGetMaxLength))
            return m_failGetMaxLength;
        if (!pcbMaxLength)
            return E_POINTER;
        *pcbMaxLength = m_maxLength;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetBufferAndLength(BYTE** ppBuffer, DWORD* pcbLength) override {
        if (FAILED(m_failGetBuffer))
            return m_failGetBuffer;
        if (!ppBuffer && !pcbLength)
            return E_POINTER;
        if (ppBuffer)
            *ppBuffer = m_data;
        if (pcbLength)
            *pcbLength = m_length;
        return S_OK;
    }

private:
    std::atomic<LONG> m_refs{1};
    DWORD m_maxLength;
    DWORD m_length = 0;
    std::unique_ptr<GuardedBytes> m_guarded;
    std::vector<BYTE> m_heap;
    BYTE* m_data = nullptr;
    int m_setLengthCalls = 0;
    HRESULT m_failGetBuffer = S_OK;
    HRESULT m_failGetMaxLength = S_OK;
    HRESULT m_failSetLength = S_OK;
};

} // namespace lumisect::testing

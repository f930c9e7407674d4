// The IMediaBuffer of the tests, the fuzz targets, the stress test, the
// end-to-end hosts and the DLL timing; its memory guarded on both sides by
// default.
//
//   TestBuffer in(691200);              // guarded: ends right before a no-access page
//   in.Fill(bytes); in.SetLength(n);     // contents and current length
//   effect.ProcessInput(0, &in, ...);
//   EXPECT_EQ(in.RefCount(), 1);         // the test's own reference only
//   in.FailGetMaxLength(E_FAIL);         // make one method fail
//   in.OnBrokenRule(Abort);              // stop on a release never taken, a length too long
//   TestBuffer over(frame, size);        // over memory the caller owns (a benchmark's)
//
// The test owns the object (on the stack or in a container): Release never
// deletes it, so a count that drops below the test's own reference is seen
// (RefCount() < 1) instead of freeing memory under the test.
#pragma once

#include "effect/guids.h"
#include "platform/dmo.h"
#include "support/guarded_memory.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace lumisect::testing {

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
    // A buffer over `maxLength` bytes at `data`, which the caller owns and
    // keeps as they are, with a current length of 0.
    TestBuffer(BYTE* data, DWORD maxLength) : m_maxLength(maxLength), m_data(data) {}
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

    // `broken` is called (and should not return) when a reference is released
    // that was never taken, or a length beyond the capacity is set.
    void OnBrokenRule(void (*broken)(const char* what)) { m_broken = broken; }
    // Once the count is back to the owner's reference, the guarded bytes
    // become unreadable, so that a use after release faults.
    void SealWhenReleased() { m_sealWhenReleased = true; }
    // Called at every Release with the count after it.
    void OnRelease(std::function<void(LONG)> hook) { m_onRelease = std::move(hook); }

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
    ULONG STDMETHODCALLTYPE Release() override {
        const LONG left = --m_refs;
        if (left < 1 && m_broken)
            m_broken("a reference released that was never taken");
        if (left == 1 && m_sealWhenReleased && m_guarded)
            m_guarded->Seal();
        if (m_onRelease)
            m_onRelease(left);
        return static_cast<ULONG>(left);
    }

    HRESULT STDMETHODCALLTYPE SetLength(DWORD cbLength) override {
        ++m_setLengthCalls;
        if (FAILED(m_failSetLength))
            return m_failSetLength;
        if (cbLength > m_maxLength) {
            if (m_broken)
                m_broken("a length set beyond the buffer's capacity");
            return E_INVALIDARG;
        }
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
    void (*m_broken)(const char*) = nullptr;
    bool m_sealWhenReleased = false;
    std::function<void(LONG)> m_onRelease;
};

} // namespace lumisect::testing

// Host-side COM objects for the fuzz targets: an IUnknown and an IMediaBuffer
// whose reference counts are checked, the buffer's memory lying against
// unmapped pages. A count that drops below the harness's own reference, or
// stays above it at the end, stops the run.
#pragma once

#include "effect/guids.h"
#include "platform/dmo.h"
#include "support/guarded_memory.h"

#include <cstdio>
#include <cstdlib>

namespace lumisect::fuzz {

[[noreturn]] inline void Fail(const char* what) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
}

class CountedUnknown : public IUnknown {
public:
    CountedUnknown() = default;
    virtual ~CountedUnknown() = default;
    CountedUnknown(const CountedUnknown&) = delete;
    CountedUnknown& operator=(const CountedUnknown&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (!GuidEquals(riid, ids::IID_IUnknown) && !Offers(riid))
            return E_NOINTERFACE;
        *ppv = this;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        if (m_refs <= 1)
            Fail("a reference released that was never taken");
        if (--m_refs == 1)
            OnlyOwnerLeft();
        return m_refs;
    }

    // The harness keeps one reference for the whole run.
    void ExpectOnlyOwner() const {
        if (m_refs != 1)
            Fail("a reference still held after the object was destroyed");
    }

protected:
    virtual bool Offers(REFIID) const { return false; }
    virtual void OnlyOwnerLeft() {}

private:
    ULONG m_refs = 1;
};

// Knobs let a buffer fail any of its three methods.
class GuardedBuffer final : public CountedUnknown, public IMediaBuffer {
public:
    GuardedBuffer(std::size_t capacity, DWORD length) : m_block(capacity), m_length(length) {
        if (!m_block.data())
            Fail("no memory for a buffer");
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (!GuidEquals(riid, ids::IID_IUnknown) && !GuidEquals(riid, ids::IID_IMediaBuffer))
            return E_NOINTERFACE;
        *ppv = static_cast<IMediaBuffer*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return CountedUnknown::AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return CountedUnknown::Release(); }

    HRESULT STDMETHODCALLTYPE SetLength(DWORD cbLength) override {
        if (failSetLength)
            return E_FAIL;
        if (cbLength > m_block.size())
            Fail("output length set beyond the buffer's capacity");
        m_length = cbLength;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetMaxLength(DWORD* pcbMaxLength) override {
        if (failGetMaxLength)
            return E_FAIL;
        if (!pcbMaxLength)
            return E_POINTER;
        *pcbMaxLength = static_cast<DWORD>(m_block.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetBufferAndLength(BYTE** ppBuffer, DWORD* pcbLength) override {
        if (failGetBuffer)
            return E_FAIL;
        if (!ppBuffer && !pcbLength)
            return E_POINTER;
        if (ppBuffer)
            *ppBuffer = m_block.data();
        if (pcbLength)
            *pcbLength = m_length;
        return S_OK;
    }

    BYTE* Data() { return m_block.data(); }
    DWORD Length() const { return m_length; }

    // Once the effect lets go of an input buffer, its bytes become
    // unreadable, so that a use after release faults.
    bool sealWhenReleased = false;
    bool failSetLength = false;
    bool failGetMaxLength = false;
    bool failGetBuffer = false;

protected:
    void OnlyOwnerLeft() override {
        if (sealWhenReleased)
            m_block.Seal();
    }

private:
    testing::GuardedBytes m_block;
    DWORD m_length;
};

} // namespace lumisect::fuzz

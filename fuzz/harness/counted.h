// Host-side COM objects for the fuzz targets: an IUnknown whose reference
// count is checked, and the tests' IMediaBuffer (memory lying against
// unmapped pages) made to stop the run on a broken rule. A count that drops
// below the harness's own reference, or stays above it at the end, stops the
// run.
#pragma once

#include "effect/guids.h"
#include "platform/dmo.h"
#include "support/media_buffer.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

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

// A buffer of `capacity` bytes and `length` in use that stops the run when
// a rule is broken.
inline std::unique_ptr<testing::TestBuffer> NewGuardedBuffer(std::size_t capacity, DWORD length) {
    auto buffer = std::make_unique<testing::TestBuffer>(static_cast<DWORD>(capacity));
    if (!buffer->data())
        Fail("no memory for a buffer");
    buffer->OnBrokenRule(Fail);
    buffer->SetLength(length);
    return buffer;
}

inline void ExpectOnlyOwner(const testing::TestBuffer& buffer) {
    if (buffer.RefCount() != 1)
        Fail("a reference still held after the object was destroyed");
}

} // namespace lumisect::fuzz

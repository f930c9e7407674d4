// The host's IMediaBuffer: a fixed block of memory allocated once and reused
// for every frame. A window can start part-way into the block, so that the
// rest of an incomplete output lands right after what came before.
#pragma once

#include "platform/dmo.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace lumisect::host {

class HostBuffer final : public IMediaBuffer {
public:
    explicit HostBuffer(DWORD capacity);
    HostBuffer(const HostBuffer&) = delete;
    HostBuffer& operator=(const HostBuffer&) = delete;
    // Not through Release: the host owns the buffer and outlives every
    // reference it lends to the effect.
    ~HostBuffer() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE SetLength(DWORD cbLength) override;
    HRESULT STDMETHODCALLTYPE GetMaxLength(DWORD* pcbMaxLength) override;
    HRESULT STDMETHODCALLTYPE GetBufferAndLength(BYTE** ppBuffer, DWORD* pcbLength) override;

    // The frame's bytes: the own block, or the memory lent with Lend().
    BYTE* Data() { return m_data; }
    const BYTE* Data() const { return m_data; }
    // Points the buffer at `length` bytes the host owns elsewhere (a mapped
    // input file), so that the effect reads them where they lie.
    void Lend(BYTE* data, DWORD length);
    DWORD Capacity() const { return m_capacity; }

    // The window the effect sees: from `offset` to the end, length 0.
    void SetWindow(DWORD offset);
    void SetLengthDirect(DWORD length) { m_length = length; }
    DWORD Length() const { return m_length; }

    // References lent out and not yet returned (0 when nobody holds it).
    ULONG Outstanding() const { return m_refs.load(); }

private:
    struct Free {
        void operator()(BYTE* p) const;
    };
    // Zeroed by calloc: fresh pages of a large block stay untouched (and
    // unfaulted) until used, and a block that is only ever lent costs nothing.
    std::unique_ptr<BYTE[], Free> m_storage;
    BYTE* m_data;
    DWORD m_capacity;
    DWORD m_offset = 0;
    DWORD m_length = 0;
    std::atomic<ULONG> m_refs{0};
};

} // namespace lumisect::host

/*
 * Shows the effect host-owned memory as a COM buffer, whose reference count tracks loans and frees
 * nothing. SetWindow opens a window, the effect fills it through GetBufferAndLength and SetLength,
 * and the host reads the length back. The offset stays within the capacity, so the remaining-space
 * subtractions cannot wrap.
 */
#include "host/host_buffer.h"

#include "platform/published_ids.h"

#include <cstdlib>
#include <new>

namespace lumisect::host {

namespace {

BYTE* AllocateZeroed(DWORD capacity) {
    // calloc may return null for zero bytes, which would pass for a failed allocation, so an empty
    // buffer takes one.
    void* p = std::calloc(capacity ? capacity : 1, 1);
    if (!p)
        throw std::bad_alloc();
    return static_cast<BYTE*>(p);
}

} // namespace

void HostBuffer::Free::operator()(BYTE* p) const {
    std::free(p);
}

HostBuffer::HostBuffer(DWORD capacity)
    : m_storage(AllocateZeroed(capacity)), m_data(m_storage.get()), m_capacity(capacity) {}

void HostBuffer::Lend(BYTE* data, DWORD length) {
    // The own block stays in m_storage and is still freed with the buffer; the lent memory is not.
    m_data = data;
    m_capacity = length;
    m_offset = 0;
    m_length = length;
}

HRESULT HostBuffer::QueryInterface(REFIID riid, void** ppv) {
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

ULONG HostBuffer::AddRef() {
    return ++m_refs;
}

ULONG HostBuffer::Release() {
    // A release without a matching AddRef must not wrap the count.
    ULONG current = m_refs.load();
    // A failed exchange reloads current, so the zero test runs again on the fresh count.
    while (current != 0 && !m_refs.compare_exchange_weak(current, current - 1)) {
    }
    return current == 0 ? 0 : current - 1;
}

HRESULT HostBuffer::SetLength(DWORD cbLength) {
    if (cbLength > m_capacity - m_offset)
        return E_INVALIDARG;
    m_length = cbLength;
    return S_OK;
}

HRESULT HostBuffer::GetMaxLength(DWORD* pcbMaxLength) {
    if (!pcbMaxLength)
        return E_POINTER;
    *pcbMaxLength = m_capacity - m_offset;
    return S_OK;
}

HRESULT HostBuffer::GetBufferAndLength(BYTE** ppBuffer, DWORD* pcbLength) {
    if (!ppBuffer && !pcbLength)
        return E_POINTER;
    if (ppBuffer)
        *ppBuffer = m_data + m_offset;
    if (pcbLength)
        *pcbLength = m_length;
    return S_OK;
}

void HostBuffer::SetWindow(DWORD offset) {
    // With capacity 100, offset 120 becomes 100 and GetMaxLength gives 0.
    m_offset = offset > m_capacity ? m_capacity : offset;
    m_length = 0;
}

} // namespace lumisect::host

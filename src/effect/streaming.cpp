#include "effect/lumisect.h"
#include "platform/com_ptr.h"

#include <utility>

namespace lumisect {
namespace {

// How many of `held` input bytes one output of `capacity` bytes takes: all of
// them when they fit, else the whole lines that fit, so that the next output
// starts on a line boundary. 0 when not one line fits. When the two streams'
// lines are laid out differently, lines are counted at each stream's stride.
DWORD BytesToTake(DWORD held, DWORD capacity, LONG inputStride, LONG outputStride) {
    if (inputStride > 0 && outputStride > 0 && inputStride != outputStride) {
        const DWORD in = static_cast<DWORD>(inputStride);
        const DWORD linesHeld = held / in;
        const DWORD linesFit = capacity / static_cast<DWORD>(outputStride);
        if (linesHeld <= linesFit)
            return linesHeld == 0 && held != 0 && linesFit == 0 ? 0 : held;
        return linesFit * in;
    }
    if (held <= capacity)
        return held;
    if (inputStride <= 0)
        return capacity;
    return capacity - capacity % static_cast<DWORD>(inputStride);
}

void EmptyHeldInput(VideoEffectBase& e) {
    const ComPtr<IMediaBuffer> held(std::exchange(e.m_heldBuffer, nullptr));
    e.m_heldLength = 0;
    e.m_heldData = nullptr;
    e.m_hasTime = false;
    e.m_timestamp = 0;
    e.m_timeLength = 0;
}

} // namespace

HRESULT STDMETHODCALLTYPE VideoEffectBase::GetInputMaxLatency(DWORD, REFERENCE_TIME*) {
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE VideoEffectBase::SetInputMaxLatency(DWORD, REFERENCE_TIME) {
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE VideoEffectBase::Flush() {
    EmptyHeldInput(*this);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE VideoEffectBase::Discontinuity(DWORD) {
    return S_OK;
}

HRESULT STDMETHODCALLTYPE VideoEffectBase::AllocateStreamingResources() {
    return S_OK;
}

HRESULT STDMETHODCALLTYPE VideoEffectBase::FreeStreamingResources() {
    EmptyHeldInput(*this);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE VideoEffectBase::GetInputStatus(DWORD dwInputStreamIndex,
                                                          DWORD* dwFlags) {
    if (dwInputStreamIndex != 0)
        return DMO_E_INVALIDSTREAMINDEX;
    if (!dwFlags)
        return E_POINTER;
    *dwFlags = m_heldBuffer ? 0 : DMO_INPUT_STATUSF_ACCEPT_DATA;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE VideoEffectBase::ProcessInput(DWORD dwInputStreamIndex,
                                                        IMediaBuffer* pBuffer, DWORD dwFlags,
                                                        REFERENCE_TIME rtTimestamp,
                                                        REFERENCE_TIME rtTimelength) {
    if (dwInputStreamIndex != 0)
        return DMO_E_INVALIDSTREAMINDEX;
    if (!pBuffer)
        return E_POINTER;
    if (!HasInputType())
        return DMO_E_TYPE_NOT_SET;
    BYTE* data = nullptr;
    DWORD length = 0;
    const HRESULT hr = pBuffer->GetBufferAndLength(&data, &length);
    if (FAILED(hr))
        return hr;

    // A new input replaces the held one; its unconsumed bytes are dropped.
    pBuffer->AddRef();
    const ComPtr<IMediaBuffer> replaced(std::exchange(m_heldBuffer, pBuffer));
    m_heldLength = length;
    m_heldData = data;
    if (dwFlags & DMO_INPUT_DATA_BUFFERF_TIME) {
        m_timestamp = rtTimestamp;
        m_timeLength = rtTimelength;
        m_hasTime = true;
    } else {
        m_hasTime = false;
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE VideoEffectBase::ProcessOutput(DWORD, DWORD cOutputBufferCount,
                                                         DMO_OUTPUT_DATA_BUFFER* pOutputBuffers,
                                                         DWORD* pdwStatus) {
    if (!pOutputBuffers)
        return E_POINTER;
    if (cOutputBufferCount != 1)
        return E_INVALIDARG;
    if (!HasOutputType())
        return DMO_E_TYPE_NOT_SET;
    if (pdwStatus)
        *pdwStatus = 0;

    DMO_OUTPUT_DATA_BUFFER& out = pOutputBuffers[0];
    if (!m_heldBuffer) {
        if (out.pBuffer)
            out.pBuffer->SetLength(0);
        out.dwStatus = 0;
        return S_FALSE;
    }
    if (!out.pBuffer) {
        out.dwStatus = 0;
        return S_FALSE;
    }

    BYTE* dst = nullptr;
    DWORD dstLength = 0;
    DWORD capacity = 0;
    HRESULT hr = out.pBuffer->GetBufferAndLength(&dst, &dstLength);
    if (FAILED(hr))
        return hr;
    hr = out.pBuffer->GetMaxLength(&capacity);
    if (FAILED(hr))
        return hr;

    // Bypassed, bytes pass as they are, so lines need no counting.
    const DWORD take =
        BytesToTake(m_heldLength, capacity, m_stride[0], m_enabled ? m_stride[1] : m_stride[0]);
    // Not one line fits: answering S_OK with nothing taken would keep a host
    // calling forever, and a split line would shear the picture.
    if (take == 0 && m_heldLength != 0)
        return E_INVALIDARG;
    const bool finished = take == m_heldLength;

    DWORD written = 0;
    if (take != 0) {
        hr = ProcessLines(dst, capacity, m_heldData, take, &written);
        if (FAILED(hr))
            return hr;
    }
    hr = out.pBuffer->SetLength(written);
    if (FAILED(hr))
        return hr;

    out.dwStatus = 0;
    if (m_hasTime) {
        out.rtTimestamp = m_timestamp;
        out.rtTimelength = m_timeLength;
        out.dwStatus = DMO_OUTPUT_DATA_BUFFERF_TIME | DMO_OUTPUT_DATA_BUFFERF_TIMELENGTH;
    }
    if (finished) {
        EmptyHeldInput(*this);
    } else {
        out.dwStatus |= DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE;
        m_heldData += take;
        m_heldLength -= take;
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE Lumisect::Lock(LONG bLock) {
    if (bLock)
        m_lock.Enter();
    else
        m_lock.Leave(); // refused, leaving the lock intact, when the caller holds none
    return S_OK;
}

} // namespace lumisect

// A scripted IMediaObject for testing the host's driving loop: it inverts
// luma bytes, hands out at most `chunk` bytes per output call, and can be
// told to misbehave in the ways a real effect might.
#pragma once

#include "effect/guids.h"
#include "platform/dmo.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace lumisect::host::testing {

// Holds at most one input buffer: ProcessInput takes a reference, ProcessOutput works through the
// bytes, and Drop gives the buffer back. Stream indexes are ignored, and the counters only grow,
// so a test that wants counts from zero needs a new object.
class FakeMediaObject final : public IMediaObject {
public:
    // Knobs.
    DWORD chunk = 0xFFFFFFFF;      // most bytes taken per ProcessOutput
    bool stampOutput = true;       // copy the input's time to outputs
    bool keepInput = false;        // do not release a finished input
    bool keepAfterFlush = false;   // ... not even on Flush
    bool stallIncomplete = false;  // report incomplete with nothing produced
    bool produceNothing = false;   // ProcessOutput always S_FALSE
    HRESULT setInputResult = S_OK; // result of SetInputType
    bool offerOutputCopy = true;   // GetOutputType returns a copy of the input type

    // What happened.
    DMO_MEDIA_TYPE inputType{};
    // Owns the memory that inputType.pbFormat points to, so the two must change together;
    // outputFormat does the same for outputType.
    std::vector<BYTE> inputFormat;
    DMO_MEDIA_TYPE outputType{};
    int clears = 0; // types cleared
    std::vector<BYTE> outputFormat;
    int offeredBlocks = 0; // format blocks handed out by GetOutputType
    DWORD inputFlags = 0;
    REFERENCE_TIME inputStart = 0, inputLength = 0;
    // Counts refused and empty calls too, since it is raised before any check.
    int outputCalls = 0;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The count is a constant because the object belongs to whoever declared it; no Release can
    // destroy it.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    HRESULT STDMETHODCALLTYPE GetStreamCount(DWORD* in, DWORD* out) override {
        *in = 1;
        *out = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetInputStreamInfo(DWORD, DWORD* f) override {
        *f = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetOutputStreamInfo(DWORD, DWORD* f) override {
        *f = 0;
        return S_OK;
    }
    // Offers a single partial type without a format block, so the caller has nothing to free.
    HRESULT STDMETHODCALLTYPE GetInputType(DWORD, DWORD index, DMO_MEDIA_TYPE* pmt) override {
        if (index != 0)
            return DMO_E_NO_MORE_ITEMS;
        std::memset(pmt, 0, sizeof *pmt);
        pmt->majortype = ids::MEDIATYPE_Video;
        pmt->subtype = ids::MEDIASUBTYPE_YUY2;
        return S_OK;
    }
    // Gives a full offer only once an input type is set; before that, or with offerOutputCopy off,
    // the caller gets the partial type from GetInputType.
    HRESULT STDMETHODCALLTYPE GetOutputType(DWORD, DWORD index, DMO_MEDIA_TYPE* pmt) override {
        if (index != 0)
            return DMO_E_NO_MORE_ITEMS;
        if (!offerOutputCopy || inputFormat.empty())
            return GetInputType(0, 0, pmt);
        *pmt = inputType;
        // The copied record still points into inputFormat, so it gets a block of its own. The
        // caller owns that block and has to release it with free.
        pmt->pbFormat = static_cast<BYTE*>(std::malloc(inputFormat.size()));
        std::memcpy(pmt->pbFormat, inputFormat.data(), inputFormat.size());
        ++offeredBlocks;
        return S_OK;
    }
    // Like the effect, it refuses an input of another frame size than the
    // output type set, and clears a type on DMO_SET_TYPEF_CLEAR.
    HRESULT STDMETHODCALLTYPE SetInputType(DWORD, const DMO_MEDIA_TYPE* pmt, DWORD flags) override {
        // Handled before pmt is touched, so a clear may pass a null type and succeeds whatever
        // setInputResult says.
        if (flags & DMO_SET_TYPEF_CLEAR) {
            ++clears;
            inputType = {};
            inputFormat.clear();
            return S_OK;
        }
        if (FAILED(setInputResult))
            return setInputResult;
        // A sample size of 0 means that no output type is set, and then any input size passes.
        // With 48 bytes set, an input of 128 is refused until the output type is cleared.
        if (outputType.lSampleSize && outputType.lSampleSize != pmt->lSampleSize)
            return DMO_E_TYPE_NOT_ACCEPTED;
        Store(*pmt, inputType, inputFormat);
        return S_OK;
    }
    // Takes any size without comparing it with the input type; only SetInputType checks the pair.
    HRESULT STDMETHODCALLTYPE SetOutputType(DWORD, const DMO_MEDIA_TYPE* pmt,
                                            DWORD flags) override {
        if (flags & DMO_SET_TYPEF_CLEAR) {
            ++clears;
            outputType = {};
            outputFormat.clear();
            return S_OK;
        }
        Store(*pmt, outputType, outputFormat);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetInputCurrentType(DWORD, DMO_MEDIA_TYPE*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetOutputCurrentType(DWORD, DMO_MEDIA_TYPE*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetInputSizeInfo(DWORD, DWORD*, DWORD*, DWORD*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetOutputSizeInfo(DWORD, DWORD* size, DWORD* align) override {
        *size = outputType.lSampleSize;
        *align = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetInputMaxLatency(DWORD, REFERENCE_TIME*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetInputMaxLatency(DWORD, REFERENCE_TIME) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Flush() override {
        if (!keepAfterFlush)
            Drop();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Discontinuity(DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE AllocateStreamingResources() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE FreeStreamingResources() override { return Flush(); }
    HRESULT STDMETHODCALLTYPE GetInputStatus(DWORD, DWORD* f) override {
        *f = m_held ? 0 : DMO_INPUT_STATUSF_ACCEPT_DATA;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ProcessInput(DWORD, IMediaBuffer* buffer, DWORD flags,
                                           REFERENCE_TIME start, REFERENCE_TIME length) override {
        // A buffer still held is given back and replaced, not refused, although GetInputStatus
        // reports that no data is accepted while one is held.
        Drop();
        buffer->AddRef();
        m_held = buffer;
        buffer->GetBufferAndLength(&m_data, &m_left);
        // Stays at the start of the frame while m_data advances; the difference tells luma from
        // chroma across calls.
        m_base = m_data;
        inputFlags = flags;
        inputStart = start;
        inputLength = length;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ProcessOutput(DWORD, DWORD count, DMO_OUTPUT_DATA_BUFFER* out,
                                            DWORD* status) override {
        ++outputCalls;
        if (count != 1)
            return E_INVALIDARG;
        if (status)
            *status = 0;
        out->dwStatus = 0;
        // Returns before the output buffer is touched, so its length stays as the caller left it.
        if (produceNothing || !m_held)
            return S_FALSE;
        // Reports success and more to come while the read position stands still; a caller that
        // watches only the incomplete flag would loop forever.
        if (stallIncomplete) {
            out->pBuffer->SetLength(0);
            out->dwStatus = DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE;
            return S_OK;
        }
        BYTE* dst = nullptr;
        DWORD ignored = 0, capacity = 0;
        out->pBuffer->GetBufferAndLength(&dst, &ignored);
        out->pBuffer->GetMaxLength(&capacity);
        // The piece is the smallest of what is left, what the buffer can hold and chunk: with 48
        // left, room for 28 and a chunk of 20, it is 20 bytes.
        DWORD take = m_left < capacity ? m_left : capacity;
        if (take > chunk)
            take = chunk;
        for (DWORD i = 0; i < take; ++i) {
            // Counted from the start of the frame, not of this piece. With a chunk of 1, i is 0 on
            // every call, and going by i alone would invert the chroma as well.
            const DWORD at = static_cast<DWORD>(m_data - m_base) + i;
            dst[i] = at % 2 == 0 ? static_cast<BYTE>(~m_data[i]) : m_data[i];
        }
        out->pBuffer->SetLength(take);
        // Each piece carries the time of the whole frame, not a share of it.
        if (stampOutput && (inputFlags & DMO_INPUT_DATA_BUFFERF_TIME)) {
            out->rtTimestamp = inputStart;
            out->rtTimelength = inputLength;
            // This assignment has to precede the incomplete flag below, which is added to it and
            // would otherwise be wiped out.
            out->dwStatus = DMO_OUTPUT_DATA_BUFFERF_TIME | DMO_OUTPUT_DATA_BUFFERF_TIMELENGTH;
        }
        m_data += take;
        m_left -= take;
        // With keepInput set, the last piece is reported complete but the buffer stays held with 0
        // bytes left, until Flush or the next input.
        if (m_left > 0) {
            out->dwStatus |= DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE;
        } else if (!keepInput) {
            Drop();
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Lock(LONG) override { return S_OK; }

private:
    // Copies the block and points the record at the copy, so the stored type stays valid after the
    // caller frees its own.
    static void Store(const DMO_MEDIA_TYPE& from, DMO_MEDIA_TYPE& to, std::vector<BYTE>& format) {
        to = from;
        format.assign(from.pbFormat, from.pbFormat + from.cbFormat);
        to.pbFormat = format.data();
    }
    // Harmless when nothing is held, which lets Flush and ProcessInput call it unconditionally.
    void Drop() {
        if (m_held)
            m_held->Release();
        m_held = nullptr;
        m_left = 0;
    }

    IMediaBuffer* m_held = nullptr;
    BYTE* m_data = nullptr;
    BYTE* m_base = nullptr;
    DWORD m_left = 0;
};

} // namespace lumisect::host::testing

// Media object records and interfaces for the native build, in the published
// field and slot order.
#pragma once

#include "platform/posix/com_types.h"

// Counts units of 100 nanoseconds, so one second is 10,000,000. Being signed, it also allows
// differences and negative times.
typedef LONGLONG REFERENCE_TIME;

// Owns what it points to: the format block belongs to the task allocator and pUnk carries a
// reference. A plain structure assignment would share both, and freeing the two copies would
// release them twice; MoCopyMediaType makes an independent copy. With 8-byte pointers, pUnk lies
// at offset 64, after 4 bytes of padding, and the whole takes 88 bytes.
struct DMO_MEDIA_TYPE {
    GUID majortype;
    GUID subtype;
    BOOL bFixedSizeSamples;
    BOOL bTemporalCompression;
    ULONG lSampleSize;
    GUID formattype;
    IUnknown* pUnk;
    ULONG cbFormat;
    BYTE* pbFormat;
};

// Two GUIDs without padding, 32 bytes. The registry code stores arrays of it unchanged, so a new
// or reordered field would make existing entries unreadable.
struct DMO_PARTIAL_MEDIATYPE {
    GUID type;
    GUID subtype;
};

// Bits to be combined: a sync point with a valid time is 0x1 | 0x2 = 0x3. The timestamp and length
// passed to ProcessInput mean something only when their bits are set.
enum {
    DMO_INPUT_DATA_BUFFERF_SYNCPOINT = 0x1,
    DMO_INPUT_DATA_BUFFERF_TIME = 0x2,
    DMO_INPUT_DATA_BUFFERF_TIMELENGTH = 0x4,
};
// The low bits mirror the input flags. INCOMPLETE is bit 24 and tells the caller that more output
// is waiting, so ProcessOutput should be called again before new input is given.
enum {
    DMO_OUTPUT_DATA_BUFFERF_SYNCPOINT = 0x1,
    DMO_OUTPUT_DATA_BUFFERF_TIME = 0x2,
    DMO_OUTPUT_DATA_BUFFERF_TIMELENGTH = 0x4,
    DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE = 0x1000000,
};
enum { DMO_INPUT_STATUSF_ACCEPT_DATA = 0x1 };
// TEST_ONLY asks whether a type would be accepted without changing the current one; CLEAR removes
// the current type.
enum { DMO_SET_TYPEF_TEST_ONLY = 0x1, DMO_SET_TYPEF_CLEAR = 0x2 };
enum { DMO_PROCESS_OUTPUT_DISCARD_WHEN_NO_BUFFER = 0x1 };
// NORMAL is zero and cannot be tested with a mask; test for ZERO instead, which says the input is
// silent and only the effect's tail remains.
enum { DMO_INPLACE_NORMAL = 0x0, DMO_INPLACE_ZERO = 0x1 };

// The three IUnknown methods fill slots 0 to 2, so SetLength is slot 3. The protected destructor
// keeps callers from deleting through the interface; Release ends their use.
struct IMediaBuffer : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SetLength(DWORD cbLength) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMaxLength(DWORD* pcbMaxLength) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetBufferAndLength(BYTE** ppBuffer, DWORD* pcbLength) = 0;

protected:
    ~IMediaBuffer() = default;
};

// The caller provides pBuffer, and the object fills in the status and times. The times count only
// if dwStatus has the matching TIME and TIMELENGTH bits.
struct DMO_OUTPUT_DATA_BUFFER {
    IMediaBuffer* pBuffer;
    DWORD dwStatus;
    REFERENCE_TIME rtTimestamp;
    REFERENCE_TIME rtTimelength;
};

// Callers set the stream types first, then alternate ProcessInput and ProcessOutput. Hosts call by
// slot number, so methods must not be moved or inserted: ProcessInput is slot 21, ProcessOutput 22
// and Lock 23.
struct IMediaObject : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetStreamCount(DWORD* pcInputStreams,
                                                     DWORD* pcOutputStreams) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInputStreamInfo(DWORD dwInputStreamIndex,
                                                         DWORD* pdwFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetOutputStreamInfo(DWORD dwOutputStreamIndex,
                                                          DWORD* pdwFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInputType(DWORD dwInputStreamIndex, DWORD dwTypeIndex,
                                                   DMO_MEDIA_TYPE* pmt) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetOutputType(DWORD dwOutputStreamIndex, DWORD dwTypeIndex,
                                                    DMO_MEDIA_TYPE* pmt) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetInputType(DWORD dwInputStreamIndex,
                                                   const DMO_MEDIA_TYPE* pmt, DWORD dwFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetOutputType(DWORD dwOutputStreamIndex,
                                                    const DMO_MEDIA_TYPE* pmt, DWORD dwFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInputCurrentType(DWORD dwInputStreamIndex,
                                                          DMO_MEDIA_TYPE* pmt) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetOutputCurrentType(DWORD dwOutputStreamIndex,
                                                           DMO_MEDIA_TYPE* pmt) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInputSizeInfo(DWORD dwInputStreamIndex, DWORD* pcbSize,
                                                       DWORD* pcbMaxLookahead,
                                                       DWORD* pcbAlignment) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetOutputSizeInfo(DWORD dwOutputStreamIndex,
                                                        DWORD* pcbSize, DWORD* pcbAlignment) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInputMaxLatency(DWORD dwInputStreamIndex,
                                                         REFERENCE_TIME* prtMaxLatency) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetInputMaxLatency(DWORD dwInputStreamIndex,
                                                         REFERENCE_TIME rtMaxLatency) = 0;
    virtual HRESULT STDMETHODCALLTYPE Flush() = 0;
    virtual HRESULT STDMETHODCALLTYPE Discontinuity(DWORD dwInputStreamIndex) = 0;
    virtual HRESULT STDMETHODCALLTYPE AllocateStreamingResources() = 0;
    virtual HRESULT STDMETHODCALLTYPE FreeStreamingResources() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInputStatus(DWORD dwInputStreamIndex,
                                                     DWORD* dwFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE ProcessInput(DWORD dwInputStreamIndex, IMediaBuffer* pBuffer,
                                                   DWORD dwFlags, REFERENCE_TIME rtTimestamp,
                                                   REFERENCE_TIME rtTimelength) = 0;
    virtual HRESULT STDMETHODCALLTYPE ProcessOutput(DWORD dwFlags, DWORD cOutputBufferCount,
                                                    DMO_OUTPUT_DATA_BUFFER* pOutputBuffers,
                                                    DWORD* pdwStatus) = 0;
    // Nonzero takes the lock and zero gives it back, so each successful take needs its release.
    virtual HRESULT STDMETHODCALLTYPE Lock(LONG bLock) = 0;

protected:
    ~IMediaObject() = default;
};

// Process overwrites pData with the result, so input and output share one buffer of ulSize bytes.
struct IMediaObjectInPlace : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Process(ULONG ulSize, BYTE* pData,
                                              REFERENCE_TIME refTimeStart, DWORD dwFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE Clone(IMediaObjectInPlace** ppMediaObject) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetLatency(REFERENCE_TIME* pLatencyTime) = 0;

protected:
    ~IMediaObjectInPlace() = default;
};

// Media parameters.
typedef float MP_DATA;
typedef DWORD MP_CAPS;
typedef DWORD MP_TIMEDATA;
typedef DWORD MP_FLAGS;
// The type says how to read a value, not how it is stored: every kind travels as the float
// MP_DATA, so enum entry 2 is passed as 2.0.
enum MP_TYPE { MPT_INT = 0, MPT_FLOAT = 1, MPT_BOOL = 2, MPT_ENUM = 3, MPT_MAX = 4 };
// One bit per curve lets mopCaps list several, such as jump and linear as 0x3, while a segment's
// iCurve names just one.
enum MP_CURVE_TYPE {
    MP_CURVE_JUMP = 0x1,
    MP_CURVE_LINEAR = 0x2,
    MP_CURVE_SQUARE = 0x4,
    MP_CURVE_INVSQUARE = 0x8,
    MP_CURVE_SINE = 0x10,
};

// Each text array holds 31 units and a terminator. The structure takes 148 bytes, without padding.
struct MP_PARAMINFO {
    MP_TYPE mpType;
    MP_CAPS mopCaps;
    MP_DATA mpdMinValue;
    MP_DATA mpdMaxValue;
    MP_DATA mpdNeutralValue;
    WCHAR szUnitText[32];
    WCHAR szLabel[32];
};

// Moves a parameter from valStart to valEnd between the two times. A linear segment from 0 to 1
// over 10,000,000 units stands at 0.25 after 2,500,000.
struct MP_ENVELOPE_SEGMENT {
    REFERENCE_TIME rtStart;
    REFERENCE_TIME rtEnd;
    MP_DATA valStart;
    MP_DATA valEnd;
    MP_CURVE_TYPE iCurve;
    MP_FLAGS flags;
};

struct IMediaParamInfo : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetParamCount(DWORD* pdwParams) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetParamInfo(DWORD dwParamIndex, MP_PARAMINFO* pInfo) = 0;
    // The text is allocated with the task allocator, and the caller frees it with CoTaskMemFree.
    virtual HRESULT STDMETHODCALLTYPE GetParamText(DWORD dwParamIndex, WCHAR** ppwchText) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetNumTimeFormats(DWORD* pdwNumTimeFormats) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSupportedTimeFormat(DWORD dwFormatIndex,
                                                             GUID* pguidTimeFormat) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCurrentTimeFormat(GUID* pguidTimeFormat,
                                                           MP_TIMEDATA* pTimeData) = 0;

protected:
    ~IMediaParamInfo() = default;
};

struct IMediaParams : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetParam(DWORD dwParamIndex, MP_DATA* pValue) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetParam(DWORD dwParamIndex, MP_DATA value) = 0;
    // pEnvelopeSegments points to an array of cSegments entries.
    virtual HRESULT STDMETHODCALLTYPE AddEnvelope(DWORD dwParamIndex, DWORD cSegments,
                                                  MP_ENVELOPE_SEGMENT* pEnvelopeSegments) = 0;
    virtual HRESULT STDMETHODCALLTYPE FlushEnvelope(DWORD dwParamIndex,
                                                    REFERENCE_TIME refTimeStart,
                                                    REFERENCE_TIME refTimeEnd) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetTimeFormat(GUID guidTimeFormat,
                                                    MP_TIMEDATA mpTimeData) = 0;

protected:
    ~IMediaParams() = default;
};

// Media type helpers with the runtime's published behaviour (deep copy with
// the task allocator, pUnk counted).
extern "C" {
HRESULT MoInitMediaType(DMO_MEDIA_TYPE* pmt, DWORD cbFormat);
// Releases what the structure holds, not the structure itself, which may be on the stack.
HRESULT MoFreeMediaType(DMO_MEDIA_TYPE* pmt);
// Overwrites pmtDest without releasing its former contents, so a destination in use must be freed
// first.
HRESULT MoCopyMediaType(DMO_MEDIA_TYPE* pmtDest, const DMO_MEDIA_TYPE* pmtSrc);
}

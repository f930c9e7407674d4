/*
 * Handles type negotiation for the effect's single input and single output stream, and answers
 * size queries from the stored types. A proposed type is checked against the other stream's stored
 * type, then its geometry is recorded and finally a private copy is kept. The two stored types are
 * the shared state: a null major type marks a stream as unset, and the getters, the offers and the
 * size queries go by that. The geometry recorded here is what the line loops later run on.
 */
#include "effect/video_effect_base.h"
#include "effect/video_format.h"
#include "platform/published_ids.h"

#include <cstring>

namespace lumisect {
namespace {

// Freeing releases what the record owns; zeroing then nulls the major type, which is what makes
// the stream read as unset.
void ClearType(DMO_MEDIA_TYPE* type) {
    MoFreeMediaType(type);
    std::memset(type, 0, sizeof(*type));
}

// The type a stream offers: the other stream's type once that is set, else
// just the kind of video wanted.
HRESULT OfferType(DWORD streamIndex, DWORD typeIndex, DMO_MEDIA_TYPE* pmt,
                  const DMO_MEDIA_TYPE& otherType) {
    if (streamIndex != 0)
        return DMO_E_INVALIDSTREAMINDEX;
    // Each stream offers a single type, so index 1 already ends a host's enumeration.
    if (typeIndex != 0)
        return DMO_E_NO_MORE_ITEMS;
    if (!pmt)
        return E_POINTER;
    // The copy carries its own format block, which the caller has to free.
    if (!IsNullGuid(otherType.majortype))
        return MoCopyMediaType(pmt, &otherType);
    // Only major type and subtype are filled in here; the zeroed rest means no format block, so a
    // host learns neither size nor stride from this offer.
    std::memset(pmt, 0, sizeof(*pmt));
    pmt->majortype = ids::MEDIATYPE_Video;
    pmt->subtype = ids::MEDIASUBTYPE_YUY2;
    return S_OK;
}

HRESULT CurrentType(DWORD streamIndex, DMO_MEDIA_TYPE* pmt, const DMO_MEDIA_TYPE& stored) {
    if (streamIndex != 0)
        return DMO_E_INVALIDSTREAMINDEX;
    if (!pmt)
        return E_POINTER;
    if (IsNullGuid(stored.majortype))
        return DMO_E_TYPE_NOT_SET;
    return MoCopyMediaType(pmt, &stored);
}

// Zero flags promise nothing about whole or fixed-size samples, for either direction. A null
// pointer is answered before a wrong index, the reverse of the type calls.
HRESULT StreamInfo(DWORD streamIndex, DWORD* pdwFlags) {
    if (!pdwFlags)
        return E_POINTER;
    if (streamIndex != 0)
        return DMO_E_INVALIDSTREAMINDEX;
    *pdwFlags = 0;
    return S_OK;
}

// Setting, testing or clearing the type of stream 0 (input) or 1 (output).
HRESULT SetStreamType(VideoEffectBase& e, int stream, DWORD streamIndex, const DMO_MEDIA_TYPE* pmt,
                      DWORD dwFlags) {
    if (streamIndex != 0)
        return DMO_E_INVALIDSTREAMINDEX;
    DMO_MEDIA_TYPE& stored = stream == 0 ? e.m_inputType : e.m_outputType;
    DMO_MEDIA_TYPE& other = stream == 0 ? e.m_outputType : e.m_inputType;
    // Handled before the null check, because a clear needs no type. It wins over a test flag sent
    // along with it, and leaves the recorded strides, sizes and bit count as they were.
    if (dwFlags & DMO_SET_TYPEF_CLEAR) {
        ClearType(&stored);
        return S_OK;
    }
    if (!pmt)
        return E_POINTER;
    VideoEffectBase::VideoFormatView view;
    // The view itself is not used, only whether it could be located. A refused type gives S_FALSE
    // to a host that was merely testing, and an error to one that wanted it set.
    if (e.CheckTypePair(pmt, &other) != S_OK ||
        VideoEffectBase::LocateVideoFormat(pmt, &view) != S_OK)
        return (dwFlags & DMO_SET_TYPEF_TEST_ONLY) ? S_FALSE : DMO_E_TYPE_NOT_ACCEPTED;
    if (dwFlags != 0)
        return S_OK;

    // Its result is dropped and it runs before the copy, both by design: the
    // same format was just read successfully, and after a failed copy the
    // stream has no type while the geometry stays recorded.
    e.DeriveStreamGeometry(stream, pmt);
    // Copy aside first: a failed copy must not leave a half-filled record that
    // counts as set.
    DMO_MEDIA_TYPE copy;
    std::memset(&copy, 0, sizeof(copy));
    const HRESULT hr = MoCopyMediaType(&copy, pmt);
    // The old format block is freed before the assignment overwrites its pointer. The assignment
    // hands the copy's block to the stored record, so the local copy must not be freed as well.
    ClearType(&stored);
    if (SUCCEEDED(hr))
        stored = copy;
    return hr;
}

} // namespace

HRESULT STDMETHODCALLTYPE VideoEffectBase::GetStreamCount(DWORD* pcInputStreams,
                                                          DWORD* pcOutputStreams) {
    if (!pcInputStreams || !pcOutputStreams)
        return E_POINTER;
    *pcInputStreams = 1;
    *pcOutputStreams = 1;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE VideoEffectBase::GetInputStreamInfo(DWORD dwInputStreamIndex,
                                                              DWORD* pdwFlags) {
    return StreamInfo(dwInputStreamIndex, pdwFlags);
}

HRESULT STDMETHODCALLTYPE VideoEffectBase::GetOutputStreamInfo(DWORD dwOutputStreamIndex,
                                                               DWORD* pdwFlags) {
    return StreamInfo(dwOutputStreamIndex, pdwFlags);
}

HRESULT STDMETHODCALLTYPE VideoEffectBase::GetInputType(DWORD dwInputStreamIndex, DWORD dwTypeIndex,
                                                        DMO_MEDIA_TYPE* pmt) {
    // Crossed on purpose: the input is offered the output's type, and the output the input's.
    return OfferType(dwInputStreamIndex, dwTypeIndex, pmt, m_outputType);
}

HRESULT STDMETHODCALLTYPE VideoEffectBase::GetOutputType(DWORD dwOutputStreamIndex,
                                                         DWORD dwTypeIndex, DMO_MEDIA_TYPE* pmt) {
    return OfferType(dwOutputStreamIndex, dwTypeIndex, pmt, m_inputType);
}

HRESULT STDMETHODCALLTYPE VideoEffectBase::SetInputType(DWORD dwInputStreamIndex,
                                                        const DMO_MEDIA_TYPE* pmt, DWORD dwFlags) {
    return SetStreamType(*this, 0, dwInputStreamIndex, pmt, dwFlags);
}

HRESULT STDMETHODCALLTYPE VideoEffectBase::SetOutputType(DWORD dwOutputStreamIndex,
                                                         const DMO_MEDIA_TYPE* pmt, DWORD dwFlags) {
    return SetStreamType(*this, 1, dwOutputStreamIndex, pmt, dwFlags);
}

HRESULT STDMETHODCALLTYPE VideoEffectBase::GetInputCurrentType(DWORD dwInputStreamIndex,
                                                               DMO_MEDIA_TYPE* pmt) {
    return CurrentType(dwInputStreamIndex, pmt, m_inputType);
}

HRESULT STDMETHODCALLTYPE VideoEffectBase::GetOutputCurrentType(DWORD dwOutputStreamIndex,
                                                                DMO_MEDIA_TYPE* pmt) {
    return CurrentType(dwOutputStreamIndex, pmt, m_outputType);
}

HRESULT STDMETHODCALLTYPE VideoEffectBase::GetInputSizeInfo(DWORD dwInputStreamIndex,
                                                            DWORD* pcbSize, DWORD* pcbMaxLookahead,
                                                            DWORD* pcbAlignment) {
    if (dwInputStreamIndex != 0)
        return DMO_E_INVALIDSTREAMINDEX;
    if (!pcbSize || !pcbMaxLookahead || !pcbAlignment)
        return E_POINTER;
    // The size comes from the stored type, so there is no answer before one is set. An alignment
    // of 1 asks nothing of the buffer address.
    if (!HasInputType())
        return DMO_E_TYPE_NOT_SET;
    *pcbSize = m_inputType.lSampleSize;
    *pcbMaxLookahead = 0;
    *pcbAlignment = 1;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE VideoEffectBase::GetOutputSizeInfo(DWORD dwOutputStreamIndex,
                                                             DWORD* pcbSize, DWORD* pcbAlignment) {
    if (dwOutputStreamIndex != 0)
        return DMO_E_INVALIDSTREAMINDEX;
    if (!pcbSize || !pcbAlignment)
        return E_POINTER;
    if (!HasOutputType())
        return DMO_E_TYPE_NOT_SET;
    *pcbSize = m_outputType.lSampleSize;
    *pcbAlignment = 1;
    return S_OK;
}

// The direction is told by address, not content: `other` has to point at the member m_outputType
// itself, as a copy of it would be taken for the input side.
HRESULT VideoEffectBase::CheckTypePair(const DMO_MEDIA_TYPE* proposed,
                                       const DMO_MEDIA_TYPE* other) {
    if (!proposed || !other)
        return DMO_E_TYPE_NOT_ACCEPTED;
    return CheckVideoPair(*proposed, *other, other == &m_outputType, m_bitCount);
}

// The pointers handed out lead into the type's own format block, so they last only as long as that
// block does. On failure the view is left untouched.
HRESULT VideoEffectBase::LocateVideoFormat(const DMO_MEDIA_TYPE* type, VideoFormatView* view) {
    VideoFormat format;
    if (!type || !view || !ReadVideoFormat(*type, &format))
        return DMO_E_TYPE_NOT_ACCEPTED;
    view->bitmapHeader = type->pbFormat + format.headerOffset;
    view->rcSource = type->pbFormat + kSourceRectOffset;
    view->rcTarget = type->pbFormat + kTargetRectOffset;
    return S_OK;
}

HRESULT VideoEffectBase::DeriveStreamGeometry(int stream, const DMO_MEDIA_TYPE* type) {
    VideoFormat format;
    if ((stream != 0 && stream != 1) || !type || !ReadVideoFormat(*type, &format))
        return DMO_E_TYPE_NOT_ACCEPTED;
    // One bit count serves both streams, so the type set last decides it.
    m_bitCount = format.bitCount;
    m_stride[stream] = format.Stride();
    // The input is measured by its target rectangle and the output by its source rectangle.
    m_width[stream] = format.WidthFrom(stream == 0 ? format.targetRight : format.sourceRight);
    m_height[stream] = format.HeightFrom(stream == 0 ? format.targetBottom : format.sourceBottom);
    // Has to come last, since it reads the fields just written: the input width and bit count give
    // the processed stretch, the output height and stride the frame size. With 480 lines of 1440
    // bytes, 691200 bytes are compared with the streaming threshold.
    RecomputeGeometry();
    return S_OK;
}

} // namespace lumisect

/*
 * Gives AM_MEDIA_TYPE deep-copy value semantics on top of four task-memory helpers. Constructors
 * first put the structure into the empty state, and copying then goes through Set, which frees
 * what is held before CopyMediaType duplicates the format block and takes a reference on pUnk.
 * FreeMediaType undoes both, for the destructor as well as for Set. Format blocks come from
 * CoTaskMemAlloc throughout, so either side of a COM call can free them.
 */
#include "base/mediatype.h"

#include <cstring>

CMediaType::CMediaType()
{
    InitMediaType();
}

CMediaType::CMediaType(const GUID *pMajor)
{
    InitMediaType();
    majortype = *pMajor;
}

CMediaType::CMediaType(const AM_MEDIA_TYPE &mt)
{
    // Set frees the current contents first, so the pointers must already be null here.
    InitMediaType();
    Set(mt);
}

CMediaType::CMediaType(const CMediaType &mt) : AM_MEDIA_TYPE()
{
    InitMediaType();
    Set(mt);
}

CMediaType &CMediaType::operator=(const AM_MEDIA_TYPE &mt)
{
    Set(mt);
    return *this;
}

CMediaType &CMediaType::operator=(const CMediaType &mt)
{
    Set(mt);
    return *this;
}

CMediaType::~CMediaType()
{
    FreeMediaType(*this);
}

bool CMediaType::operator==(const CMediaType &mt) const
{
    // Sample size, the flags and pUnk are not compared, so types differing only in those are
    // equal.
    return majortype == mt.majortype && subtype == mt.subtype && formattype == mt.formattype &&
           cbFormat == mt.cbFormat && (cbFormat == 0 || memcmp(pbFormat, mt.pbFormat, cbFormat) == 0);
}

HRESULT CMediaType::Set(const AM_MEDIA_TYPE &mt)
{
    // Freeing first would destroy the source of a self-assignment.
    if (&mt == this)
        return S_OK;
    FreeMediaType(*this);
    HRESULT hr = CopyMediaType(this, &mt);
    if (FAILED(hr))
        InitMediaType();
    return hr;
}

void CMediaType::SetSampleSize(ULONG sz)
{
    if (sz == 0) {
        // lSampleSize keeps its old value; GetSampleSize reports 0 because the flag is clear.
        SetVariableSize();
    } else {
        bFixedSizeSamples = TRUE;
        lSampleSize = sz;
    }
}

bool CMediaType::SetFormat(const BYTE *pFormat, ULONG cb)
{
    if (cb == 0) {
        ResetFormatBuffer();
        return true;
    }
    BYTE *p = AllocFormatBuffer(cb);
    if (!p)
        return false;
    // pFormat must not point into this object's own block, which AllocFormatBuffer has just freed.
    memcpy(p, pFormat, cb);
    return true;
}

BYTE *CMediaType::AllocFormatBuffer(ULONG length)
{
    ResetFormatBuffer();
    BYTE *p = static_cast<BYTE *>(CoTaskMemAlloc(length));
    if (!p)
        return nullptr;
    pbFormat = p;
    cbFormat = length;
    return p;
}

void CMediaType::ResetFormatBuffer()
{
    if (pbFormat)
        CoTaskMemFree(pbFormat);
    pbFormat = nullptr;
    cbFormat = 0;
}

bool CMediaType::MatchesPartial(const CMediaType *pPartial) const
{
    if (pPartial->majortype != GUID_NULL && pPartial->majortype != majortype)
        return false;
    if (pPartial->subtype != GUID_NULL && pPartial->subtype != subtype)
        return false;
    // The format block counts only when the partial type names a format type; then length and
    // bytes must match exactly, so a partial with cbFormat 0 does not match a type that has a
    // block.
    if (pPartial->formattype != GUID_NULL) {
        if (pPartial->formattype != formattype)
            return false;
        if (pPartial->cbFormat != cbFormat)
            return false;
        if (cbFormat && memcmp(pPartial->pbFormat, pbFormat, cbFormat) != 0)
            return false;
    }
    return true;
}

bool CMediaType::IsPartiallySpecified() const
{
    return majortype == GUID_NULL || subtype == GUID_NULL || formattype == GUID_NULL;
}

void CMediaType::InitMediaType()
{
    // Overwrites the pointers without freeing them, so anything owned must be released beforehand.
    memset(static_cast<AM_MEDIA_TYPE *>(this), 0, sizeof(AM_MEDIA_TYPE));
    lSampleSize = 1;
    bFixedSizeSamples = TRUE;
}

void WINAPI FreeMediaType(AM_MEDIA_TYPE &mt)
{
    if (mt.cbFormat != 0 && mt.pbFormat)
        CoTaskMemFree(mt.pbFormat);
    mt.cbFormat = 0;
    mt.pbFormat = nullptr;
    if (mt.pUnk) {
        mt.pUnk->Release();
        mt.pUnk = nullptr;
    }
}

void WINAPI DeleteMediaType(AM_MEDIA_TYPE *pmt)
{
    if (!pmt)
        return;
    FreeMediaType(*pmt);
    CoTaskMemFree(pmt);
}

HRESULT WINAPI CopyMediaType(AM_MEDIA_TYPE *pmtTarget, const AM_MEDIA_TYPE *pmtSource)
{
    *pmtTarget = *pmtSource;
    if (pmtSource->cbFormat != 0 && pmtSource->pbFormat) {
        pmtTarget->pbFormat = static_cast<BYTE *>(CoTaskMemAlloc(pmtSource->cbFormat));
        if (!pmtTarget->pbFormat) {
            pmtTarget->cbFormat = 0;
            // The structure copy brought over the source's pUnk without a reference; left in
            // place, a later FreeMediaType would release one never taken.
            pmtTarget->pUnk = nullptr;
            return E_OUTOFMEMORY;
        }
        memcpy(pmtTarget->pbFormat, pmtSource->pbFormat, pmtSource->cbFormat);
    } else {
        pmtTarget->pbFormat = nullptr;
        pmtTarget->cbFormat = 0;
    }
    if (pmtTarget->pUnk)
        pmtTarget->pUnk->AddRef();
    return S_OK;
}

AM_MEDIA_TYPE *WINAPI CreateMediaType(const AM_MEDIA_TYPE *pSrc)
{
    auto *pmt = static_cast<AM_MEDIA_TYPE *>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (!pmt)
        return nullptr;
    if (FAILED(CopyMediaType(pmt, pSrc))) {
        // A failed copy owns no block or reference, so only the structure itself needs freeing.
        CoTaskMemFree(pmt);
        return nullptr;
    }
    return pmt;
}

// CMediaType: a value type over AM_MEDIA_TYPE that owns its format block and pUnk.
#pragma once

#include <strmif.h>
#include <windows.h>

class CMediaType : public AM_MEDIA_TYPE {
  public:
    CMediaType();
    explicit CMediaType(const GUID *majortype);
    CMediaType(const AM_MEDIA_TYPE &mt); // copies; on failure the copy is left empty
    CMediaType(const CMediaType &mt);
    CMediaType &operator=(const AM_MEDIA_TYPE &mt);
    CMediaType &operator=(const CMediaType &mt);
    ~CMediaType();

    bool operator==(const CMediaType &mt) const; // GUIDs and format block
    bool operator!=(const CMediaType &mt) const { return !(*this == mt); }

    HRESULT Set(const AM_MEDIA_TYPE &mt); // E_OUTOFMEMORY when the format block cannot be copied
    bool IsValid() const { return majortype != GUID_NULL; }

    const GUID *Type() const { return &majortype; }
    void SetType(const GUID *pType) { majortype = *pType; }
    const GUID *Subtype() const { return &subtype; }
    void SetSubtype(const GUID *pType) { subtype = *pType; }
    void SetFormatType(const GUID *pType) { formattype = *pType; }
    ULONG GetSampleSize() const { return bFixedSizeSamples ? lSampleSize : 0; }
    void SetSampleSize(ULONG sz); // 0 means variable-size samples
    void SetVariableSize() { bFixedSizeSamples = FALSE; }
    void SetTemporalCompression(BOOL bCompressed) { bTemporalCompression = bCompressed; }

    BYTE *Format() const { return pbFormat; }
    ULONG FormatLength() const { return cbFormat; }
    // Replaces the format block with a copy of cb bytes; false when out of memory
    // (the type is then left without a format block).
    bool SetFormat(const BYTE *pFormat, ULONG cb);
    BYTE *AllocFormatBuffer(ULONG length); // replaces the block with an uninitialised one
    void ResetFormatBuffer();              // frees the block, cbFormat 0

    // True when every non-null GUID of pPartial matches this type.
    bool MatchesPartial(const CMediaType *pPartial) const;
    bool IsPartiallySpecified() const;

    void InitMediaType(); // an empty type: every GUID null, fixed-size samples of 1 byte
};

// Task-memory helpers of the DirectShow API, used where types cross COM.
void WINAPI FreeMediaType(AM_MEDIA_TYPE &mt);
void WINAPI DeleteMediaType(AM_MEDIA_TYPE *pmt);
HRESULT WINAPI CopyMediaType(AM_MEDIA_TYPE *pmtTarget, const AM_MEDIA_TYPE *pmtSource);
AM_MEDIA_TYPE *WINAPI CreateMediaType(const AM_MEDIA_TYPE *pSrc);

// IZVDVBufferPageData: what the property page shows beside the public statistics,
// read from the filter's own state. Internal to the module (the public header stays as
// it is): the page asks the object it is given for it, so it works with any copy of
// the filter's code, and a host never sees it.
#pragma once

#include <objbase.h>
#include <strmif.h>

/* {BD2E591C-CA84-4292-8C19-7B2008586FE1} */
extern "C" const GUID DECLSPEC_SELECTANY IID_IZVDVBufferPageData = {
    0xbd2e591c, 0xca84, 0x4292, {0x8c, 0x19, 0x7b, 0x20, 0x08, 0x58, 0x6f, 0xe1}};

#undef INTERFACE
#define INTERFACE IZVDVBufferPageData
DECLARE_INTERFACE_(IZVDVBufferPageData, IUnknown)
{
    STDMETHOD(QueryInterface)(THIS_ REFIID riid, void **ppv) PURE;
    STDMETHOD_(ULONG, AddRef)(THIS) PURE;
    STDMETHOD_(ULONG, Release)(THIS) PURE;

    // The spill base path in force, always terminated; E_POINTER for NULL,
    // E_NOT_SUFFICIENT_BUFFER when cch is below the path's length plus one.
    STDMETHOD(GetSpillPath)(THIS_ WCHAR * pwsz, UINT cch) PURE;
    // The filter's state as it is now, without the filter lock (never waits).
    STDMETHOD_(FILTER_STATE, GetRunState)(THIS) PURE;
    // Frames per half of the double buffer ("DVBufferSize" of the connection, or the
    // default while unconnected).
    STDMETHOD_(DWORD, GetBufferFrames)(THIS) PURE;
    // Bytes per frame of the input type.
    STDMETHOD_(LONG, GetFrameSize)(THIS) PURE;
    // The discard switch (SetDiscard), non-zero while incoming frames are ignored.
    STDMETHOD_(LONG, GetDiscard)(THIS) PURE;
};
#undef INTERFACE

/* {6C1F3B52-0D47-4E8A-9B61-2E55C0A4D7F3} */
extern "C" const GUID DECLSPEC_SELECTANY IID_IZVDVBufferPageData2 = {
    0x6c1f3b52, 0x0d47, 0x4e8a, {0x9b, 0x61, 0x2e, 0x55, 0xc0, 0xa4, 0xd7, 0xf3}};

#define INTERFACE IZVDVBufferPageData2
// A C++ interface of this module only: it inherits the methods above as they are.
DECLARE_INTERFACE_(IZVDVBufferPageData2, IZVDVBufferPageData)
{
    // The stream's DV system (a ZvDvSystem: 0 unknown, 1 525/60, 2 625/50), as the
    // connected type's DVINFO block or, without one, the frames' own headers give it.
    STDMETHOD_(LONG, GetDvSystem)(THIS) PURE;
};
#undef INTERFACE

#if defined(__CRT_UUID_DECL)
__CRT_UUID_DECL(IZVDVBufferPageData, 0xbd2e591c, 0xca84, 0x4292, 0x8c, 0x19, 0x7b, 0x20, 0x08, 0x58, 0x6f,
                0xe1)
__CRT_UUID_DECL(IZVDVBufferPageData2, 0x6c1f3b52, 0x0d47, 0x4e8a, 0x9b, 0x61, 0x2e, 0x55, 0xc0, 0xa4, 0xd7,
                0xf3)
#endif

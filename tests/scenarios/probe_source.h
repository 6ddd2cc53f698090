// ProbeSource: a DV source for bad input. It offers any media type (an oversized or a
// short format block, a wrong sample size) and delivers the generated clip's frames in
// samples of any buffer size, cut to fit. With bGuardPages its samples come from its own
// allocator whose every buffer ends where a no-access page begins, so a reader that
// goes one byte past a sample's buffer faults at once instead of reading a neighbour.
#pragma once

#include "base/mediatype.h"
#include "base/source.h"

#include <atomic>

namespace zvscen {

struct ProbeConfig {
    CMediaType mt;           // the one type offered
    LONG cbBuffer = 120000;  // bytes per sample buffer (the allocator's cbBuffer)
    LONG nFrames = 100;      // frames before EndOfStream
    bool bGuardPages = true; // the guard-page allocator instead of Wine's
    DWORD dwPacingMs = 0;    // sleep before each frame
};

// The generated NTSC clip's DV type with its DVINFO, fixed samples of cbSample bytes.
CMediaType ProbeDvType(LONG cbSample = 120000);

class ProbeStream;

class ProbeSource : public CSource {
  public:
    // A new source with one reference for the caller.
    static HRESULT Create(const ProbeConfig &cfg, ProbeSource **ppSource);

    LONG Delivered() const { return m_nDelivered.load(); }
    LONG GuardAllocations() const { return m_nGuardAllocators.load(); }
    IPin *OutputPin();
    // Changes the configuration (only while stopped and before a new connection).
    void SetConfig(const ProbeConfig &cfg);

  private:
    friend class ProbeStream;
    ZV_CREATE_WITH_REFERENCE_FRIEND
    explicit ProbeSource(HRESULT *phr);

    CCritSec m_csConfig{"probe config"};
    ProbeConfig m_cfg;                // guarded by m_csConfig
    ProbeStream *m_pStream = nullptr; // owned through CSource's pin array
    std::atomic<LONG> m_nDelivered{0};
    std::atomic<LONG> m_nGuardAllocators{0};
};

} // namespace zvscen

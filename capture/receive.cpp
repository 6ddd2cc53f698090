// ZVDVBufferInputPin::Receive: every captured frame enters here, on the upstream
// streaming thread. It never waits and never allocates: one copy into the filling
// half, a test of m_hBufFreeEvent for the half switch, and the timecode
// gate of a paused or resuming capture.
#include "capture/input_pin.h"

#include "base/trace.h"
#include "capture/dv_timecode.h"

#include <vfwmsgs.h>

#include <cstring>

STDMETHODIMP ZVDVBufferInputPin::Receive(IMediaSample *pSample)
{
    ZvTrace("[DVBuffer] InputPin Receive\n");
    CAutoLock lock(m_pReceiveLock);

    // Outside an activation (or without halves) nothing may touch a half.
    if (!m_bActive || !m_pWriteBuf)
        return VFW_E_WRONG_STATE;
    if (m_bStop.load() || m_bDiscard.load())
        return S_OK;
    if (!pSample)
        return E_POINTER;

    BYTE *pData = nullptr;
    HRESULT hr = pSample->GetPointer(&pData);
    if (FAILED(hr))
        return hr;
    if (!pData)
        return E_POINTER;

    // Never read past the sample's own buffer; a short sample is padded with zeros.
    const LONG lFrameSize = m_lFrameSize.load();
    LONG cbData = pSample->GetSize();
    if (cbData < 0)
        cbData = 0;
    if (cbData > lFrameSize)
        cbData = lFrameSize;

    // Pause gate: the first paused frame records the pause point (0 when it carries no
    // time code pack, so the next one tries again) and wakes the writer to cut the
    // current spill file there. No paused frame is stored.
    if (m_bPauseCapture.load()) {
        if (m_nPauseTimecode.load() == 0) {
            m_nPauseTimecode.store(GetPackedDVTimecode(pData, cbData));
            m_hWriteEvent.Set();
        }
        return S_OK;
    }

    // Resume gate: frames before the pause point on the tape are skipped; the first
    // one at or past it returns to capturing and is stored.
    if (m_bResumePending.load()) {
        if (GetPackedDVTimecode(pData, cbData) < m_nPauseTimecode.load())
            return S_OK;
        m_bPauseCapture.store(0);
        m_bResumePending.store(0);
        m_nPauseTimecode.store(0);
    }

    // Half switch, as soon as the writer has given the other half back.
    if (m_hBufFreeEvent.IsSet() && m_nFrames >= m_nSwitchFrames) {
        m_hBufFreeEvent.Reset();
        ZvTraceSilent("[DVBuffer][SwitchBuffer]\n");
        BYTE *pHanded;
        if (m_nActiveBuf == 1) {
            m_pWriteBuf = m_pBuf2;
            pHanded = m_pBuf1;
            m_nActiveBuf = 2;
        } else {
            m_pWriteBuf = m_pBuf1;
            pHanded = m_pBuf2;
            m_nActiveBuf = 1;
        }
        m_pFullBuf = pHanded;
        m_nFullFrames = static_cast<LONG>(m_nFrames);
        m_lFullFrameSize = lFrameSize;
        m_bHalfPending.store(1); // published before the writer can wake
        m_hWriteEvent.Set();
        m_nFrames = 0;
    }

    ZvTraceSilent("[DVBuffer] Copy memory\n");
    // Store, or drop when the filling half is full and the writer still busy. The
    // byte test keeps the copy inside the half whatever the frame size became.
    const ULONGLONG cbEnd = (static_cast<ULONGLONG>(m_nFrames) + 1) * static_cast<ULONGLONG>(lFrameSize);
    if (m_nFrames < m_nBufFrames && lFrameSize > 0 && cbEnd <= m_cbHalf) {
        BYTE *pSlot = m_pWriteBuf + static_cast<size_t>(m_nFrames) * static_cast<size_t>(lFrameSize);
        memcpy(pSlot, pData, static_cast<size_t>(cbData));
        if (cbData < lFrameSize)
            memset(pSlot + cbData, 0, static_cast<size_t>(lFrameSize - cbData));
        m_nReceived.fetch_add(1);
        ++m_nFrames;
        // The run's first stored frame: the other half is still empty and may be
        // filled next. Keyed on the run, not on m_nReceived, which a reset clears.
        if (!m_bFirstStored) {
            m_bFirstStored = true;
            m_hBufFreeEvent.Set();
        }
    }
    return S_OK;
}

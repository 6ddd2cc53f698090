// ZVDVBuffer as its pins see it: ZvCaptureOwner for the input pin and its spill writer,
// ZvPlaybackOwner for the output pin (see capture/capture_owner.h and
// playback/playback_owner.h for each call's rules).
#include "filter/zvdvbuffer.h"

#include "base/comptr.h"
#include "base/trace.h"
#include "capture/input_pin.h"
#include "playback/output_pin.h"

#include <cstring>

void ZVDVBuffer::SetInputType(const CMediaType &mtIn, LONG lSize)
{
    // The output pin reads the type under m_csMediaType alone (it must not wait for the
    // filter lock), so every write holds that too.
    CAutoLock lockType(&m_csMediaType);
    CMediaType &mt = m_mt;
    mt.majortype = mtIn.majortype;
    mt.subtype = mtIn.subtype;
    mt.formattype = mtIn.formattype;
    mt.bTemporalCompression = mtIn.bTemporalCompression;
    mt.bFixedSizeSamples = mtIn.bFixedSizeSamples;
    mt.lSampleSize = static_cast<ULONG>(lSize);
    // The format block lives in m_DVInfo; the output pin attaches it when it offers
    // the type. m_mt never carries a length without a block.
    mt.ResetFormatBuffer();
    if (mtIn.pbFormat && mtIn.cbFormat > 0) {
        const ULONG cb = mtIn.cbFormat < sizeof(ZvDvInfo) ? mtIn.cbFormat : sizeof(ZvDvInfo);
        memcpy(&m_DVInfo, mtIn.pbFormat, cb);
    }
    m_lFrameSize.store(lSize);
}

// A new input type with another frame size leaves a connected output pin with samples
// of the old size, into which no frame fits: the graph reconnects the output so that
// its type and allocator follow the input's.
void ZVDVBuffer::ReconnectStaleOutput(LONG lFrameSize)
{
    ZVDVBufferOutputPin *pOut = m_pOutputPin;
    if (!pOut || !pOut->IsConnected())
        return;
    const CMediaType &mtOut = pOut->CurrentMediaType();
    if (mtOut.lSampleSize == static_cast<ULONG>(lFrameSize) && IsEqualGUID(mtOut.majortype, m_mt.majortype) &&
        IsEqualGUID(mtOut.subtype, m_mt.subtype))
        return;
    IFilterGraph *pGraph = GetFilterGraph();
    if (!pGraph)
        return;
    HRESULT hr = E_NOINTERFACE;
    zv::ComPtr<IFilterGraph2> graph2;
    if (SUCCEEDED(pGraph->QueryInterface(IID_IFilterGraph2, graph2.AssignVoid())))
        hr = graph2->ReconnectEx(pOut, nullptr);
    else
        hr = pGraph->Reconnect(pOut);
    ZvTrace("[DVBuffer] Reconnect Output for the new frame size %ld: 0x%08lx\n",
            static_cast<long>(lFrameSize), static_cast<unsigned long>(hr));
}

CBaseOutputPin *ZVDVBuffer::OutputPin() const
{
    return m_pOutputPin;
}

void ZVDVBuffer::EndLoadThrottle()
{
    if (m_pOutputPin)
        m_pOutputPin->m_bThrottle.store(0);
}

// Built field by field from the filter's type: m_mt itself carries no format block
// (the DV block lives in m_DVInfo), and it is left as it is.
void ZVDVBuffer::CopyMediaType(CMediaType *pmt, ZvDvInfo *pDvInfo) const
{
    CAutoLock lock(&m_csMediaType);
    pmt->majortype = m_mt.majortype;
    pmt->subtype = m_mt.subtype;
    pmt->formattype = m_mt.formattype;
    pmt->bFixedSizeSamples = m_mt.bFixedSizeSamples;
    pmt->bTemporalCompression = m_mt.bTemporalCompression;
    pmt->lSampleSize = m_mt.lSampleSize;
    *pDvInfo = m_DVInfo;
}

HANDLE ZVDVBuffer::WriterEndedEvent() const
{
    return m_pInputPin ? m_pInputPin->m_hWriterEnded.Get() : nullptr;
}

bool ZVDVBuffer::CaptureStopRequested() const
{
    return m_pInputPin && m_pInputPin->m_bStop.load() != 0;
}

void ZVDVBuffer::RequestCaptureStop()
{
    if (m_pInputPin)
        m_pInputPin->RequestStop();
}

bool ZVDVBuffer::IsCapturePaused() const
{
    return m_pInputPin && m_pInputPin->IsCapturePaused();
}

void ZVDVBuffer::ReadStoredFrames(uint64_t nAtMost)
{
    if (m_pInputPin)
        m_pInputPin->ReadStoredFrames(nAtMost);
}

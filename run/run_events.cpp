// ZvRunEvents: posting a run's events at a bounded rate (see run_events.h).
#include "run/run_events.h"

#include "ZVDVBuffer.h"
#include "base/filter.h"
#include "base/trace.h"

void ZvRunEvents::Clear()
{
    m_Dropped.Clear();
    m_Breaks.Clear();
    m_UnreadablePauses.Clear();
    for (int ch = 0; ch < kChannels; ++ch) {
        m_pending[ch] = ZvEventFigure{};
        m_tLastPost[ch] = 0;
        m_bPostedOnce[ch] = false;
        m_nPosted[ch].store(0, std::memory_order_relaxed);
    }
}

void ZvRunEvents::Params(Channel ch, const ZvEventFigure &f, long *pCode, LONG_PTR *pParam1,
                         LONG_PTR *pParam2)
{
    switch (ch) {
    case kFramesDropped: // frames lost in the bursts; the first lost frame's timecode
        *pCode = EC_ZVDVBUFFER_FRAMES_DROPPED;
        *pParam1 = static_cast<LONG_PTR>(f.nFrames);
        *pParam2 = f.nFirst;
        break;
    case kTimecodeBreak: // breaks; the timecode of the frame after the first
        *pCode = EC_ZVDVBUFFER_TIMECODE_BREAK;
        *pParam1 = static_cast<LONG_PTR>(f.nTimes);
        *pParam2 = f.nFirst;
        break;
    case kDiskReserve: // frames held back since the last event; free MB at the last of them
        *pCode = EC_ZVDVBUFFER_DISK_RESERVE;
        *pParam1 = static_cast<LONG_PTR>(f.nFrames);
        *pParam2 = f.nLast;
        break;
    case kSpillDirUnusable: // the directory check's Win32 error
        *pCode = EC_ZVDVBUFFER_SPILL_DIR_UNUSABLE;
        *pParam1 = f.nFirst;
        *pParam2 = 0;
        break;
    case kUnreadablePause: // the run's frame number of the first paused frame, low 32 bits
        *pCode = EC_ZVDVBUFFER_PAUSE_WITHOUT_TIMECODE;
        *pParam1 = f.nFirst;
        *pParam2 = 0;
        break;
    case kSegmentStart: // the reasons OR-ed over the starts; the number of starts
        *pCode = EC_ZVDVBUFFER_SEGMENT_START;
        *pParam1 = static_cast<LONG_PTR>(f.nBits);
        *pParam2 = static_cast<LONG_PTR>(f.nTimes);
        break;
    case kDamagedFrames: // damaged frames; the first one's timecode (-1 for none)
        *pCode = EC_ZVDVBUFFER_DAMAGED_FRAMES;
        *pParam1 = static_cast<LONG_PTR>(f.nTimes);
        *pParam2 = f.nFirst;
        break;
    default: // the first failure's Win32 error; the frames the failures lost
        *pCode = EC_ZVDVBUFFER_SPILL_WRITE_FAILED;
        *pParam1 = f.nFirst;
        *pParam2 = static_cast<LONG_PTR>(f.nFrames);
        break;
    }
}

void ZvRunEvents::Post(CBaseFilter *pFilter, Channel ch, ULONGLONG now)
{
    long nCode = 0;
    LONG_PTR p1 = 0, p2 = 0;
    Params(ch, m_pending[ch], &nCode, &p1, &p2);
    m_pending[ch] = ZvEventFigure{};
    m_tLastPost[ch] = now;
    m_bPostedOnce[ch] = true;
    m_nPosted[ch].store(m_nPosted[ch].load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    // No lock of ours is held here: a graph Stop may hold the filter lock while it waits
    // for this thread, and the graph's sink takes only its own event lock.
    const HRESULT hr = pFilter ? pFilter->NotifyEvent(nCode, p1, p2) : E_NOTIMPL;
    ZvTrace("[DVBuffer] Event 0x%lx (%ld, %ld): 0x%08lx\n", static_cast<unsigned long>(nCode),
            static_cast<long>(p1), static_cast<long>(p2), static_cast<unsigned long>(hr));
}

DWORD ZvRunEvents::PostDue(CBaseFilter *pFilter)
{
    const ULONGLONG now = GetTickCount64();
    DWORD dwWait = INFINITE;
    for (int i = 0; i < kChannels; ++i) {
        const Channel ch = static_cast<Channel>(i);
        ZvEventMailbox *pBox = Mailbox(ch);
        if (!Postable(ch) && !(pBox && pBox->Full()))
            continue;
        const ULONGLONG tDue = m_bPostedOnce[ch] ? m_tLastPost[ch] + MinGapMs(ch) : now;
        if (now >= tDue) {
            // The slot is emptied only now: until then its producer sums into its own
            // figure and does not wake this thread again.
            if (pBox)
                pBox->Take(&m_pending[ch]);
            Post(pFilter, ch, now);
        } else if (tDue - now < dwWait) {
            dwWait = static_cast<DWORD>(tDue - now);
        }
    }
    return dwWait;
}

void ZvRunEvents::PostAll(CBaseFilter *pFilter)
{
    const ULONGLONG now = GetTickCount64();
    for (int i = 0; i < kChannels; ++i) {
        const Channel ch = static_cast<Channel>(i);
        if (ZvEventMailbox *pBox = Mailbox(ch))
            pBox->Take(&m_pending[ch]);
        if (!m_pending[ch].Empty())
            Post(pFilter, ch, now);
    }
}

// ZvRamTier: the RAM tier's ring (see ram_tier.h).
#include "run/ram_tier.h"

#include "base/frame_copy.h"

#include <cstring>

namespace {

// Per frame: its run number and the queue items before it (8 bytes each), its slot and
// a place in the stack of free slots (4 bytes each).
constexpr uint64_t kSlotBookkeeping = 2 * sizeof(uint64_t) + 2 * sizeof(uint32_t);

} // namespace

ZvRamTier::~ZvRamTier()
{
    Free();
}

void ZvRamTier::Free()
{
    if (m_pMem)
        VirtualFree(m_pMem, 0, MEM_RELEASE);
    m_pMem = nullptr;
    m_cbMem = 0;
    m_pFrameNo = nullptr;
    m_pItems = nullptr;
    m_pSlotOf = nullptr;
    m_pFreeNext = nullptr;
    m_nSlots = 0;
}

HRESULT ZvRamTier::Prepare(ULONGLONG cb, LONG lFrameSize)
{
    m_nIn.store(0);
    m_nRead.store(0);
    m_nOut.store(0);
    m_nItemsPushed.store(0);
    m_nFreeHead.store(kNoSlot);
    m_nFresh = 0;
    m_bSlotHeld = false;
    m_bReaderWaiting.store(false);
    const uint64_t cbSlot = lFrameSize > 0 ? static_cast<uint64_t>(lFrameSize) + kSlotBookkeeping : 0;
    // 8 bytes kept back for the numbers' alignment below: the whole tier within cb.
    uint64_t nSlots = cbSlot > 0 && cb > 8 ? (cb - 8) / cbSlot : 0;
    if (nSlots > kMaxSlots)
        nSlots = kMaxSlots; // slot numbers are 32 bits

    if (nSlots == 0) {
        Free();
        m_lFrameSize = lFrameSize;
        return S_OK;
    }
    const uint64_t cbFrames = nSlots * static_cast<uint64_t>(lFrameSize);
    // The numbers after the frames, from the next multiple of 8 (a frame size need not
    // be one: a transport stream's 188-byte packets).
    const uint64_t nNumbersAt = (cbFrames + 7) & ~static_cast<uint64_t>(7);
    const uint64_t cbTotal = nNumbersAt + nSlots * kSlotBookkeeping;
    if (cbTotal > static_cast<uint64_t>(static_cast<SIZE_T>(-1))) {
        Free();
        return E_OUTOFMEMORY;
    }
    m_evWake.Reset();
    if (!m_pMem || m_cbMem != static_cast<SIZE_T>(cbTotal) || m_lFrameSize != lFrameSize) {
        Free();
        // Committed now, so that a tier the system cannot give fails the activation and
        // not a write in the middle of the run.
        m_pMem = static_cast<BYTE *>(
            VirtualAlloc(nullptr, static_cast<SIZE_T>(cbTotal), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        if (!m_pMem)
            return E_OUTOFMEMORY;
        m_cbMem = static_cast<SIZE_T>(cbTotal);
    }
    m_pFrameNo = reinterpret_cast<uint64_t *>(m_pMem + nNumbersAt);
    m_pItems = m_pFrameNo + nSlots;
    m_pSlotOf = reinterpret_cast<uint32_t *>(m_pItems + nSlots);
    m_pFreeNext = m_pSlotOf + nSlots;
    m_nSlots = nSlots;
    m_lFrameSize = lFrameSize;
    return S_OK;
}

void ZvRamTier::Release(ZvRunStats &st, DWORD dwReason)
{
    if (Enabled())
        DiscardAll(st, dwReason);
    Free();
    m_nIn.store(0);
    m_nRead.store(0);
    m_nOut.store(0);
    m_nFreeHead.store(kNoSlot);
    m_nFresh = 0;
    m_bSlotHeld = false;
}

uint32_t ZvRamTier::TakeFreeSlot()
{
    // The slot given back last first: its lines are the likeliest still in the caches. A
    // slot never used yet only when none was given back (the producer has Room(): one
    // of the two is there). Only the producer pops, so a slot seen at the top stays in
    // the stack, its link unchanged, until this pop takes it: no ABA.
    uint32_t nTop = m_nFreeHead.load(std::memory_order_acquire);
    while (nTop != kNoSlot) {
        if (m_nFreeHead.compare_exchange_weak(nTop, m_pFreeNext[nTop], std::memory_order_acquire,
                                              std::memory_order_acquire))
            return nTop;
    }
    return m_nFresh++;
}

void ZvRamTier::GiveBackSlot(uint32_t nSlot)
{
    uint32_t nTop = m_nFreeHead.load(std::memory_order_relaxed);
    do {
        m_pFreeNext[nSlot] = nTop;
    } while (!m_nFreeHead.compare_exchange_weak(nTop, nSlot, std::memory_order_release,
                                                std::memory_order_relaxed));
}

void ZvRamTier::Publish(uint64_t nIn, DWORD n, bool bRead, ZvRunStats &st)
{
    const uint64_t cbFrames = n * FrameSizeBytes();
    // The tier's figures before the writer's taken ones: a reader of the statistics
    // that sees the frames gone from the double buffer sees them in the tier; and both
    // before the frames can be taken out.
    ZvRunStats::Bump(st.nTierIn, n);
    ZvRunStats::Bump(st.nTierInBytes, cbFrames);
    st.nWriterFrames.store(ZvRunStats::Get(st.nWriterFrames) + n, std::memory_order_release);
    st.nWriterBytes.store(ZvRunStats::Get(st.nWriterBytes) + cbFrames, std::memory_order_release);
    // Frames read for the tape already are the reader's at once. m_nRead goes first:
    // Unread() loads m_nIn before m_nRead, so it never counts these as unread.
    if (bRead)
        m_nRead.store(nIn);
    // Sequentially consistent against the reader's ArmWake and its look that follows:
    // either it sees these frames, or the producer's wake-up sees it waiting.
    m_nIn.store(nIn);
    const uint64_t nHeld = nIn - m_nOut.load();
    ZvRunStats::Max(st.nPeakTierFrames, nHeld);
    ZvRunStats::Max(st.nPeakTierBytes, nHeld * FrameSizeBytes());
}

void ZvRamTier::Append(const BYTE *pFrames, DWORD n, const uint64_t *pFrameNo, uint64_t nItemsBefore,
                       ZvRunStats &st)
{
    if (n == 0 || !pFrames || !Enabled())
        return;
    const uint64_t cbFrame = FrameSizeBytes();
    uint64_t nIn = m_nIn.load(std::memory_order_relaxed);
    for (DWORD i = 0; i < n; ++i, ++nIn) {
        const uint64_t d = nIn % m_nSlots;
        const uint32_t nSlot = TakeFreeSlot();
        m_pSlotOf[d] = nSlot;
        ZvCopyFrame(m_pMem + nSlot * cbFrame, pFrames + static_cast<uint64_t>(i) * cbFrame,
                    static_cast<size_t>(cbFrame));
        m_pFrameNo[d] = pFrameNo ? pFrameNo[i] : 0;
        m_pItems[d] = nItemsBefore;
    }
    // Read for the tape already, as every frame Receive stored before them.
    Publish(nIn, n, true, st);
    WakeReaderIfWaiting();
}

BYTE *ZvRamTier::StoreSlot()
{
    if (!Enabled() || Room() == 0)
        return nullptr;
    const uint64_t d = m_nIn.load(std::memory_order_relaxed) % m_nSlots;
    // Taken once per frame: a StoreSlot not followed by its Commit keeps its slot for
    // the next one.
    if (!m_bSlotHeld) {
        m_pSlotOf[d] = TakeFreeSlot();
        m_bSlotHeld = true;
    }
    return m_pMem + static_cast<uint64_t>(m_pSlotOf[d]) * FrameSizeBytes();
}

void ZvRamTier::Commit(uint64_t nFrameNo, ZvRunStats &st)
{
    const uint64_t nIn = m_nIn.load(std::memory_order_relaxed);
    const uint64_t d = nIn % m_nSlots;
    m_pFrameNo[d] = nFrameNo;
    m_pItems[d] = m_nItemsPushed.load(std::memory_order_acquire);
    m_bSlotHeld = false;
    Publish(nIn + 1, 1, false, st);
}

const BYTE *ZvRamTier::FrameAt(uint64_t i, uint64_t *pnFrameNo) const
{
    const uint64_t d = (m_nRead.load(std::memory_order_relaxed) + i) % m_nSlots;
    if (pnFrameNo)
        *pnFrameNo = m_pFrameNo[d];
    return m_pMem + static_cast<uint64_t>(m_pSlotOf[d]) * FrameSizeBytes();
}

void ZvRamTier::MarkRead(uint64_t n)
{
    if (n == 0)
        return;
    // Sequentially consistent against the reader's ArmWake, as in Append.
    m_nRead.store(m_nRead.load(std::memory_order_relaxed) + n);
    WakeReaderIfWaiting();
}

const BYTE *ZvRamTier::Peek(uint64_t nItemsDone, uint64_t *pnFrameNo) const
{
    if (!Enabled())
        return nullptr;
    const uint64_t nOut = m_nOut.load(std::memory_order_relaxed);
    if (m_nRead.load() == nOut)
        return nullptr;
    const uint64_t d = nOut % m_nSlots;
    // A frame appended after more queue items than the reader has finished waits for
    // them. One appended after fewer goes now: the item it passed was pushed while
    // Receive stored it, which only an empty spill file queued at a stop can be.
    if (m_pItems[d] > nItemsDone)
        return nullptr;
    if (pnFrameNo)
        *pnFrameNo = m_pFrameNo[d];
    return m_pMem + static_cast<uint64_t>(m_pSlotOf[d]) * FrameSizeBytes();
}

void ZvRamTier::Take(ZvRunStats &st)
{
    ZvRunStats::Bump(st.nTierOutBytes, FrameSizeBytes());
    st.nTierOut.store(ZvRunStats::Get(st.nTierOut) + 1, std::memory_order_release);
    const uint64_t nOut = m_nOut.load(std::memory_order_relaxed);
    // The slot is free again before the count says so: a producer that sees room finds it.
    GiveBackSlot(m_pSlotOf[nOut % m_nSlots]);
    m_nOut.store(nOut + 1, std::memory_order_release);
}

uint64_t ZvRamTier::DiscardAll(ZvRunStats &st, DWORD dwReason)
{
    if (!Enabled())
        return 0;
    const uint64_t nIn = m_nIn.load(std::memory_order_acquire);
    uint64_t nOut = m_nOut.load(std::memory_order_relaxed);
    const uint64_t n = nIn - nOut;
    if (n == 0)
        return 0;
    // Into the drop list in runs of up to 64 numbers: one ledger lock per run.
    uint64_t aNo[64];
    DWORD nBatch = 0;
    for (; nOut < nIn; ++nOut) {
        aNo[nBatch++] = m_pFrameNo[nOut % m_nSlots];
        GiveBackSlot(m_pSlotOf[nOut % m_nSlots]);
        if (nBatch == 64) {
            st.ledger.NoteLost(aNo, nBatch);
            nBatch = 0;
        }
    }
    if (nBatch > 0)
        st.ledger.NoteLost(aNo, nBatch);
    const uint64_t cb = n * FrameSizeBytes();
    ZvRunStats::Bump(st.nTierOutBytes, cb);
    st.nTierOut.store(ZvRunStats::Get(st.nTierOut) + n, std::memory_order_release);
    st.NoteDiscarded(n, cb, dwReason);
    // Frames not read for the tape yet are thrown away unread.
    if (m_nRead.load(std::memory_order_relaxed) < nIn)
        m_nRead.store(nIn, std::memory_order_relaxed);
    m_nOut.store(nIn, std::memory_order_release);
    return n;
}

// ZvSpillLedger: the run's live spill files as the frames they hold, and the lost list.
#include "run/spill_ledger.h"

#include <algorithm>
#include <cstring>
#include <new>

void ZvSpillLedger::AddFile(HANDLE h)
{
    if (!h || h == INVALID_HANDLE_VALUE)
        return;
    CAutoLock lock(&m_cs);
    try {
        m_files.push_back(File{h, 0, true, {}});
    }
    catch (const std::bad_alloc &) {
        // No record: its closer counts what it still holds by its size, without numbers.
    }
}

void ZvSpillLedger::AddFrames(HANDLE h, const uint64_t *pFrameNo, DWORD n)
{
    if (n == 0)
        return;
    CAutoLock lock(&m_cs);
    File *pFile = FindLocked(h);
    if (!pFile)
        return;
    pFile->nFrames += n;
    if (!pFile->bNumbered)
        return;
    if (!pFrameNo) {
        pFile->bNumbered = false;
        pFile->segs.clear();
        return;
    }
    try {
        for (DWORD i = 0; i < n; ++i) {
            const uint64_t nFrame = pFrameNo[i];
            if (!pFile->segs.empty()) {
                Segment &last = pFile->segs.back();
                if (last.nFirst + last.nCount == nFrame) {
                    ++last.nCount;
                    continue;
                }
            }
            pFile->segs.push_back(Segment{nFrame, 1});
        }
    }
    catch (const std::bad_alloc &) {
        pFile->bNumbered = false;
        pFile->segs.clear();
    }
}

bool ZvSpillLedger::TakeFile(HANDLE h, uint64_t nRead, uint64_t *pnUnread)
{
    *pnUnread = 0;
    if (!h || h == INVALID_HANDLE_VALUE)
        return false;
    CAutoLock lock(&m_cs);
    File *pFile = FindLocked(h);
    if (!pFile)
        return false;
    if (nRead < pFile->nFrames) {
        *pnUnread = pFile->nFrames - nRead;
        AddFileFramesLocked(*pFile, nRead, pFile->nFrames);
    }
    m_files.erase(m_files.begin() + (pFile - m_files.data()));
    return true;
}

void ZvSpillLedger::NoteFileFrameLost(HANDLE h, uint64_t k)
{
    CAutoLock lock(&m_cs);
    if (const File *pFile = FindLocked(h))
        AddFileFramesLocked(*pFile, k, k + 1);
}

void ZvSpillLedger::NoteLost(const uint64_t *pFrameNo, DWORD n)
{
    if (!pFrameNo || n == 0)
        return;
    CAutoLock lock(&m_cs);
    for (DWORD i = 0; i < n; ++i)
        AddLostLocked(pFrameNo[i]);
}

int ZvSpillLedger::CopyLost(uint64_t *pOut, int nMax) const
{
    CAutoLock lock(&m_cs);
    const int n = std::min(nMax, m_nLost);
    if (n > 0)
        memcpy(pOut, m_aLost, static_cast<size_t>(n) * sizeof(m_aLost[0]));
    return n > 0 ? n : 0;
}

void ZvSpillLedger::Clear()
{
    CAutoLock lock(&m_cs);
    m_files.clear();
    m_nLost = 0;
}

ZvSpillLedger::File *ZvSpillLedger::FindLocked(HANDLE h)
{
    // The oldest live file is the one read next, so a search from the front is short
    // for the output side; the writer's files are at the back.
    for (File &f : m_files) {
        if (f.h == h)
            return &f;
    }
    return nullptr;
}

void ZvSpillLedger::AddLostLocked(uint64_t nFrame)
{
    if (m_nLost == kLostListSize && nFrame >= m_aLost[kLostListSize - 1])
        return;
    uint64_t *pEnd = m_aLost + m_nLost;
    uint64_t *pAt = std::lower_bound(m_aLost, pEnd, nFrame);
    if (pAt != pEnd && *pAt == nFrame)
        return; // a frame is lost once
    if (m_nLost == kLostListSize)
        --pEnd; // the largest one leaves
    else
        ++m_nLost;
    memmove(pAt + 1, pAt, static_cast<size_t>(pEnd - pAt) * sizeof(*pAt));
    *pAt = nFrame;
}

void ZvSpillLedger::AddFileFramesLocked(const File &f, uint64_t nFrom, uint64_t nTo)
{
    if (!f.bNumbered)
        return;
    uint64_t nPos = 0; // file position of the segment's first frame
    for (const Segment &seg : f.segs) {
        if (nPos >= nTo)
            return;
        const uint64_t nSegEnd = nPos + seg.nCount;
        if (nSegEnd > nFrom) {
            const uint64_t nBegin = nFrom > nPos ? nFrom : nPos;
            const uint64_t nEnd = nTo < nSegEnd ? nTo : nSegEnd;
            for (uint64_t k = nBegin; k < nEnd; ++k) {
                const uint64_t nFrame = seg.nFirst + (k - nPos);
                // A file's numbers ascend: once the full list holds smaller ones, so
                // does it for the rest of the file.
                if (m_nLost == kLostListSize && nFrame >= m_aLost[kLostListSize - 1])
                    return;
                AddLostLocked(nFrame);
            }
        }
        nPos = nSegEnd;
    }
}

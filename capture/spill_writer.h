// The spill writer's bookkeeping and the spill file names.
//
// A spill file is raw frames back to back (no header), created delete-on-close and
// handed, still open, through the filter's queue to the output side, which reads it
// through the same handle and closes it. A file is cut when it holds 300 frames or
// more at the next hand-over, and when capture is paused.
#pragma once

#include <windows.h>

class ZVDVBufferInputPin;

// Builds the spill name for a base path and an index: the base path's drive and
// directory, then its file name without extension followed by "(index)", and no
// extension. False when a part or the result does not fit (260 characters with the
// terminator).
bool ZvBuildSpillName(const wchar_t *pwszBase, LONG nIndex, wchar_t (&wszOut)[MAX_PATH]);

// One capture run's current spill file. Used by the writer thread only, and by tests
// that drive the rotation directly.
class SpillWriter {
  public:
    static constexpr DWORD kFramesPerFile = 300;

    explicit SpillWriter(ZVDVBufferInputPin *pPin) : m_pPin(pPin) {}
    SpillWriter(const SpillWriter &) = delete;
    SpillWriter &operator=(const SpillWriter &) = delete;
    ~SpillWriter(); // closes (and so deletes) a file that was never pushed

    // A handed-over half of nFrames frames: when there is no current file, it was
    // handed 300 frames or more, or a write to it failed, pushes it and opens the next
    // one; then appends the frames in one write. A file that cannot be created gets
    // nothing, and the next hand-over tries a new name. A file whose write failed (a
    // full disk) goes to the output side at the next hand-over, so that its space
    // comes back once it has been read; but a file that holds no whole frame is never
    // handed on by a rotation: its count stays 0 and the next hand-over tries it again.
    void WriteHalf(const BYTE *pHalf, DWORD nFrames, LONG lFrameSize);
    // The pause point was recorded: unless the current file is still empty, pushes it
    // and opens the next one, so the frames before the pause can be delivered.
    void CutAtPause();
    // Queues the current file, if any (the stop).
    void PushCurrent();

    HANDLE CurrentFile() const { return m_hFile; }
    DWORD FramesInFile() const { return m_nFileFrames; }

  private:
    void StartNewFile(const char *pszTraceFormat);

    ZVDVBufferInputPin *m_pPin;
    HANDLE m_hFile = nullptr;             // none until the first hand-over or pause
    DWORD m_nFileFrames = kFramesPerFile; // so the first hand-over opens the run's first file;
                                          // 0 while m_hFile holds no frame
    ULONGLONG m_cbFile = 0;               // bytes in m_hFile (whole frames)
    bool m_bWriteFailed = false;          // the last write to m_hFile failed or fell short
};

// ZVDVBufferInputPin: the filter's input pin. Owns the RAM double buffer, stores every
// frame that Receive is given, and runs the spill writer thread of each capture run.
//
// Locks: the pin lock handed to CBaseInputPin is the filter lock; Receive and the
// writer's final flush share m_ReceiveLock instead, so the end marker never waits for
// a state change. Order: filter lock, then m_ReceiveLock; Receive takes only the
// latter and never waits on anything else. The double buffer passes between Receive
// and the writer by the two events only: m_hWriteEvent (auto reset) wakes the writer,
// m_hBufFreeEvent (manual reset) says the half handed over may be refilled. Both are
// in-process events, so neither Receive nor the writer enters the kernel for them
// unless the writer sleeps or is woken.
//
// One writer per pin: Active starts it and keeps its handle; deactivation (and the
// destructor) requests the stop if the run has had none, lets the writer's queue
// pushes give up instead of waiting (m_hAbortEvent), and waits until it has ended.
#pragma once

#include "base/handles.h"
#include "base/local_event.h"
#include "base/pins.h"
#include "capture/capture_owner.h"
#include "capture/dv_timecode.h"
#include "capture/tape_analysis.h"
#include "run/run.h"

#include <atomic>
#include <memory>

class SpillWriter;

class ZVDVBufferInputPin : public CBaseInputPin {
    friend class SpillWriter;

  public:
    // pFilter is the filter object, pOwner its face to this pin, pRun the run's shared
    // state it owns; all three outlive the pin. pLock is the filter lock.
    ZVDVBufferInputPin(CBaseFilter *pFilter, ZvCaptureOwner *pOwner, ZvRun *pRun, CCritSec *pLock,
                       HRESULT *phr);
    ~ZVDVBufferInputPin() override; // ends a writer still running, releases the halves

    HRESULT Active() override;
    HRESULT Inactive() override;
    HRESULT CheckMediaType(const CMediaType *pmt) override;
    HRESULT BreakConnect() override;
    HRESULT CompleteConnect(IPin *pReceivePin) override;

    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;
    STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;
    STDMETHODIMP Receive(IMediaSample *pSample) override;
    STDMETHODIMP ReceiveCanBlock() override;

    // Stop request: the writer pushes its file, flushes the filling half, queues the
    // end marker and ends; Receive ignores every sample until the next Active.
    void RequestStop();
    // The spill directory's check and the spill volume's measure for the next
    // activation, made by the filter's Pause and Run on their own thread before they
    // take the run-state and filter locks: a probe file is created and the volume is
    // asked for its free space, which on a slow or unreachable volume takes as long as
    // the system takes, and no other thread's state change, Receive or control call
    // waits for that. Active uses the result when it was made for the directory of the
    // path in force then; without one (the path changed in between) the volume counts
    // as not yet measured until the writer opens its first file, and the directory is
    // reported by the first failed creation.
    void PrepareActivation();
    // For tests: true when the calling thread holds the filter lock, the receive lock
    // or the probe's lock.
    bool CallerHoldsALock() const;
    // Start of a teardown (the filter's Stop, deactivation, destruction): the stop
    // request, and the writer's pushes give up instead of waiting for a free slot, so
    // the writer ends in bounded time whatever the output side does. Never blocks.
    void BeginShutdown();

    // Capture pause state: the mode and the pause point travel together in one atomic
    // word, so that every transition is one step. The host's PauseCapture and
    // ResumeCapture change the mode and keep the pause point; Receive's gates record the
    // pause point (paused, none yet) or return to capturing (resuming, point reached),
    // each by a compare-exchange against the state it read, so a host call that lands
    // while a gate decides makes the exchange fail and the gate decides again on the new
    // state: no host call is ever overwritten. No lock: Receive never waits for the host,
    // the writer or a state change. Readers that need only "paused" (the spill writer's
    // cut, the delivery loop's load check) load the word without a lock.
    enum PauseMode : LONG
    {
        kCapturing = 0,
        kPaused = 1,   // frames are not stored; the first one sets the pause point
        kResuming = 2, // frames below the pause point are not stored
    };
    struct PauseState {
        LONG nMode; // a PauseMode
        // The pause point: a packed timecode (00:00:00:00 included), kNoPausePoint while
        // none was recorded, kPausePointUnreadable when the first paused frame had no
        // readable timecode (the resume then continues with the next frame).
        LONG nTimecode;
    };
    static constexpr LONG kNoPausePoint = -1;
    static constexpr LONG kPausePointUnreadable = -2;
    void RequestPause();  // PauseCapture: paused, the pause point kept
    void RequestResume(); // ResumeCapture: resuming, the pause point kept
    PauseState GetPauseState() const { return m_PauseState.load(); }
    bool IsCapturePaused() const { return m_PauseState.load().nMode == kPaused; }

    // True once the spill writer that this activation started has ended, its end marker
    // queued (or given up at a teardown). False while the pin is not active: in a run in
    // which the pin was never activated (it was not connected) no writer runs and no end
    // marker ever comes, whatever m_hWriterEnded says. Takes the receive lock.
    bool RunWriterEnded();

    // The run's shared state, the filter's (see ZvRun): Active begins each run in it
    // under m_ReceiveLock while no writer runs; Receive, the writer and the output side
    // write its figures and events by their rules.
    ZvRun &m_Run;
    ZvRunStats &m_Stats;   // m_Run's figures
    ZvRunEvents &m_Events; // m_Run's events

    // Fields the control interface and the output side use directly. Each atomic is
    // sequentially consistent unless its comment says otherwise; its writers and
    // readers are named beside it.
    ZvCaptureOwner *const m_pOwner;
    // Stop request. Set by RequestStop (the host's StopCapture, the filter's Pause and
    // Stop, the output worker's DrainQueue: any thread, no lock) and by the final flush
    // under m_ReceiveLock; cleared by Active under m_ReceiveLock while no writer runs.
    // Read by Receive (under m_ReceiveLock: once the flush has set it there, no later
    // Receive touches a half), by the writer's loop after each wake-up (RequestStop
    // sets it before it wakes the writer) and by DrainQueue.
    std::atomic<LONG> m_bStop{0};
    // Frames stored. Incremented by Receive under m_ReceiveLock; cleared by Active
    // (under m_ReceiveLock) and by ResetBuffer (no lock: a count, not an index). Read
    // by GetFrameCounts on any thread.
    std::atomic<LONG> m_nReceived{0};
    // Discard switch. Written by the host's SetDiscard on any thread; read by Receive.
    // Nothing else depends on it, so it needs no order beyond its own.
    std::atomic<LONG> m_bDiscard{0};
    // Index of the next spill name. Advanced by the writer thread (fetch_add, one per
    // name tried); reset to 0 by the host's SetFileName(W) on any thread, so that a
    // path change may land between two names of one run: each name still gets an index
    // of its own from the fetch_add.
    std::atomic<LONG> m_nFileIndex{0};
    // Bytes per frame of the input connection. Written by CheckMediaType on the
    // connection thread, holding the filter lock and m_ReceiveLock, only while
    // unconnected (so never during an activation). Read by Receive and the final
    // flush under m_ReceiveLock, and without a lock by the connection thread and by
    // the connected pin's type check (QueryAccept, any thread).
    std::atomic<LONG> m_lFrameSize{120000};
    // Frames per half ("DVBufferSize", 1 to MaxBufferFrames). Written by CompleteConnect
    // under m_ReceiveLock, on the connection thread while the pin is stopped, only with
    // a value it accepted; read by Receive under m_ReceiveLock, by the connection thread
    // itself (CheckMediaType, AllocateHalves, BreakConnect),
    // the only writer, and without a lock by the property page's thread
    // (GetBufferFrames), which shows the old size or the new one: atomic for that
    // reader (a plain load on x86, so Receive pays nothing for it).
    std::atomic<DWORD> m_nBufFrames{64};
    // The most frames per half for frames of lFrameSize bytes: a half's bytes are a
    // 32-bit count (35791 for 120000-byte frames, 29826 for 144000-byte ones).
    static DWORD MaxBufferFrames(LONG lFrameSize);
    // Manual-reset event, signalled while no spill writer of this pin runs: created
    // signalled, reset by Active before it starts the writer, set by the writer as its
    // very last act (after the end marker was queued or given up). The output pin's
    // worker waits on it beside the queue at shutdown, so it never waits for an end
    // marker that will not come. Signalled does not mean that this run had a writer
    // (an unconnected pin is never activated): RunWriterEnded tells that.
    zv::UniqueHandle m_hWriterEnded;

    // The output worker, when its next frame is one Receive stored into the RAM tier and
    // nobody has read for the tape: at most nAtMost of them read (the writer is woken
    // for the events found, when it sleeps without a post due).
    void ReadStoredFrames(uint64_t nAtMost)
    {
        if (m_TapeReader.ReadTier(nAtMost))
            m_hWriteEvent.Set();
    }

    // For the control interface's whole reset (no run in progress): fills each
    // allocated half with zero bytes.
    void ClearHalves();

    // Diagnostics and tests: a consistent snapshot of the double buffer's bookkeeping.
    struct BufferState {
        LONG nActiveBuf;  // 1 or 2 while active, 0 before the first activation
        DWORD nFrames;    // frames in the filling half
        LONG nFullFrames; // frames of the last hand-over
        DWORD cbHalf;     // bytes per half, 0 while no halves are allocated
        bool bHalfFree;   // m_hBufFreeEvent signalled, as Receive sees it
        bool bActive;     // between Active and Inactive
    };
    BufferState GetBufferState();
    // Waits up to dwMs for the writer to give back the half handed over.
    bool WaitHalfFree(DWORD dwMs);

    // Test seams, null / the real function in production. The writer waits on
    // m_hTestWriteGate (with m_hAbortEvent, at most 30 s) before it writes each
    // handed-over half, so a test can hold it busy; m_pfnWriteFile is called for every
    // spill write, so a test can make one fail.
    using WriteFileFn = BOOL(WINAPI *)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
    HANDLE m_hTestWriteGate = nullptr;
    WriteFileFn m_pfnWriteFile = ::WriteFile;

  private:
    static DWORD WINAPI ReceiveThread(LPVOID pv);
    // What the final flush takes over from Receive: a hand-over the writer's loop did
    // not take (older frames, written first) and the filling half. A count is 0 where
    // there is nothing to write.
    struct FinalFrames {
        const BYTE *pPending;
        DWORD nPending;
        LONG lPendingSize; // bytes per frame of the pending half
        const BYTE *pData;
        DWORD nFrames;
        LONG lFrameSize;
    };
    // The writer's end of a run, under m_ReceiveLock: sets the stop, so that every
    // Receive after it ignores its sample and leaves the halves alone, and takes over
    // the frames still held. The halves stay allocated until the writer has ended.
    FinalFrames TakeFinalFrames();
    void WaitTestGate();
    // The run's frame numbers of the frames in a half (m_pBuf1 or m_pBuf2), slot by slot.
    const uint64_t *FrameNumbers(const BYTE *pHalf) const
    {
        return pHalf == m_pBuf1 ? m_aFrameNo1.get() : pHalf == m_pBuf2 ? m_aFrameNo2.get() : nullptr;
    }
    // Stops the writer of the last activation, if any, and waits until it has ended.
    void EndWriter();
    HRESULT AllocateHalves();
    void ReleaseHalves();

    // What PrepareActivation found, for Active. Guarded by m_csProbe, which is held
    // only to copy it (never while calling out, never by Receive): innermost.
    struct SpillProbe {
        bool bValid;               // made since the last Active took it
        wchar_t wszBase[MAX_PATH]; // the spill base path it was made for
        wchar_t wszDir[MAX_PATH];  // its directory
        DWORD dwDirError;          // ZvCheckSpillDirectory's answer, or a path that does not fit
        bool bFreeKnown;           // the measure succeeded (only tried for a usable directory)
        ULONGLONG cbFree;          // free bytes then
    };
    CCritSec m_csProbe{"spill probe"};
    SpillProbe m_Probe = {};
    SpillProbe TakeProbe();
    // What a run starting now takes from outside its locks, in one step before Active
    // takes any: the disk guard's reserve and limit and the RAM tier's size (run
    // settings, which may read the registry; bytes, 0 for none) and the spill
    // directory's probe (TakeProbe).
    struct RunStart {
        ULONGLONG cbReserve;
        ULONGLONG cbLimit;
        ULONGLONG cbTier;
        SpillProbe probe;
    };
    RunStart ReadRunStart();
    // Active's reset of the pin and the run for a new run: under m_ReceiveLock, while
    // no writer runs.
    void BeginRun(const RunStart &start);

    CCritSec m_ReceiveLock{"receive"};
    CCritSec *const m_pReceiveLock = &m_ReceiveLock;
    // Under m_ReceiveLock (Receive, Active, the final flush, the halves' life):
    BYTE *m_pWriteBuf = nullptr; // half being filled
    LONG m_nActiveBuf = 0;       // 1 or 2: which half is being filled
    DWORD m_nFrames = 0;         // frames in the filling half
    // The last hand-over. Written by Receive under m_ReceiveLock just before it sets
    // m_bHalfPending, and by Active and ReleaseHalves under m_ReceiveLock while no
    // writer runs. Read by the writer's loop without the lock, after its exchange of
    // m_bHalfPending has seen 1 (that store publishes them), and by the final flush
    // under the lock. Receive writes them again only at its next switch, which it makes
    // only once m_hBufFreeEvent is set: by the writer, after it has read them and
    // written the half.
    BYTE *m_pFullBuf = nullptr; // half handed to the writer
    LONG m_nFullFrames = 0;     // frames in m_pFullBuf at the hand-over
    LONG m_lFullFrameSize = 0;  // bytes per frame of the hand-over
    // A hand-over the writer has not taken yet: set by Receive (under m_ReceiveLock)
    // before it wakes the writer; taken (exchanged to 0) by the writer's loop, or by the
    // final flush under m_ReceiveLock; cleared by Active under m_ReceiveLock while no
    // writer runs.
    std::atomic<LONG> m_bHalfPending{0};
    // The two hand-over events are in-process events (base/local_event.h): Receive tests
    // or sets one on every frame, and a kernel event costs a wineserver request for each
    // under Wine, which was most of Receive's time.
    zv::CLocalEvent m_hBufFreeEvent{true}; // manual reset
    zv::CLocalEvent m_hWriteEvent{false};  // auto reset
    BYTE *m_pBuf1 = nullptr;               // the halves; allocated and released under m_ReceiveLock
    BYTE *m_pBuf2 = nullptr;
    DWORD m_cbHalf = 0; // bytes allocated per half; under m_ReceiveLock
    // Each half's frame numbers, one per slot, allocated with the halves; a slot is
    // written by Receive with its frame and read by whoever writes the half.
    std::unique_ptr<uint64_t[]> m_aFrameNo1;
    std::unique_ptr<uint64_t[]> m_aFrameNo2;
    DWORD m_nFrameNoSlots = 0;        // slots in each; under m_ReceiveLock
    zv::UniqueHandle m_hWriterThread; // the current run's writer; connection/state thread
    // The connection being made refused "DVBufferSize": BreakConnect then writes
    // nothing back. Connection thread only (CompleteConnect, BreakConnect).
    bool m_bBufFramesRefused = false;
    bool m_bActive = false; // under m_ReceiveLock
    // The reading of this run's stored frames for the tape (its own lock): the writer,
    // the output worker (ReadStoredFrames); begun by Active's BeginRun.
    ZvTapeReader m_TapeReader{m_Run};
    // Whether Receive may store frames straight into the RAM tier: written by the writer
    // (SpillWriter::OpenTierToReceive, release) before it gives back a half and at a
    // pause's cut, and by Active's BeginRun while no writer runs; read by Receive
    // (acquire) only while no half is with the writer.
    std::atomic<bool> m_bTierOpen{false};
    // Frames of the filling half Receive copies into the tier ahead of the frame it
    // stores there, when the writer has given back the other half: at most this many.
    static constexpr DWORD kTierCatchUpFrames = 4;
    // Frames stored into the tier and not yet read for the tape at which Receive wakes
    // the writer to read them, when the output worker does not wait for one.
    static constexpr uint64_t kTierUnreadForWriter = 8;
    // Receive with the RAM tier in the run: stores the frame straight into the tier when
    // it may (no half with the writer, the tier open to it and with room for the frame
    // and the filling half's few), after the filling half's frames; false when the frame
    // is to go into the filling half as without the tier.
    bool StoreInTier(const BYTE *pData, LONG cbData, LONG lFrameSize, uint64_t nFrameNo, ZvDvSystem system);
    bool m_bFirstStored = false;    // this run has stored a frame; under m_ReceiveLock
    zv::UniqueHandle m_hAbortEvent; // manual reset: teardown, pushes give up

    // See PauseState. Eight bytes, exchanged whole (cmpxchg8b on x86). Written by the
    // host's calls (SetPauseMode, any thread), by Receive's gates under m_ReceiveLock
    // and by Active under m_ReceiveLock; every write but Active's is a compare-exchange
    // against the value read. Read without a lock by Receive, the writer's loop and the
    // output worker.
    std::atomic<PauseState> m_PauseState{PauseState{kCapturing, kNoPausePoint}};
    static_assert(std::atomic<PauseState>::is_always_lock_free, "the pause state must be lock-free");
    // Replaces the mode, keeping the pause point (the host's calls).
    void SetPauseMode(PauseMode mode);
    // Receive's two gates for one frame (cbData bytes at pData), while the mode is not
    // capturing: true when the frame goes on to be stored; *pbWake when the writer must
    // be woken to cut its file at the pause point. Under m_ReceiveLock (Receive's).
    // *pbSkipped: the frame was not stored by the resume gate (not the pause gate).
    // *pbUnreadable: the frame set a pause point without a readable timecode.
    bool PassPauseGates(const BYTE *pData, LONG cbData, ZvDvSystem system, bool *pbWake, bool *pbSkipped,
                        bool *pbUnreadable);
    // The system of this frame's stream: the type's, else the frame's own (noted for
    // StreamSystem). Under m_ReceiveLock.
    ZvDvSystem FrameSystem(const BYTE *pData, LONG cbData);
    // The timecode of a frame given to the store (stored, or dropped), tested against
    // the previous frame's for a break; none (-1, no break) in the benchmark's build
    // without the run's figures. Under m_ReceiveLock.
    ZvFrameTimecode ReadTimecode(const BYTE *pData, LONG cbData, ZvDvSystem system);
    // The previous frame given to the store in this run, for the break test; cleared by
    // Active and by every frame ignored or skipped. Under m_ReceiveLock.
    bool m_bHavePrevTimecode = false;
    int m_nPrevTimecode = -1;      // packed, -1 for none
    bool m_bPrevDropFrame = false; // its pack's drop-frame flag: the count it is in
    // A frame (pClass: its class) or a call without one (null) that stores nothing:
    // it counts in the run, and the next frame has no previous one for the break test.
    void NotStored(ZvRunStats::Counter *pClass)
    {
        m_bHavePrevTimecode = false;
        WakeWriterIf(m_Run.FrameNotStored(pClass));
    }
    void WakeWriterIf(bool bWake)
    {
        if (bWake)
            m_hWriteEvent.Set();
    }
};

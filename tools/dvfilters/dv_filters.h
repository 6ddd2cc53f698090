// The DV tools' two DirectShow filters, for the capture host and the graph tests.
//
//   DV source (CLSID_ZvDvSource, IZvDvSource): plays a raw DV file, or a generated clip,
//   as a capture source: MEDIATYPE_Interleaved / MEDIASUBTYPE_dvsd / FORMAT_DvInfo,
//   one frame (120000 or 144000 bytes) per sample, sample times k * d (d = 333667 or
//   400000 in 100 ns units). Paced at the real frame rate by its own timer, or as fast
//   as the graph takes frames; in live mode it drops a frame it cannot hand over within
//   a deadline and reports VFW_S_CANT_CUE while paused. It can rewind to a timecode,
//   also while running; through IZvDvSource2 it also tells the host, on its streaming
//   thread, right before it delivers the first frame from the new position.
//
//   DV sink (CLSID_ZvDvSink, IZvDvSink): writes every delivered frame to a raw .dv file,
//   optionally like a slow or bursty consumer (a rate limit; a stall of M ms every N
//   frames), counts frames and keeps a 64-bit FNV-1a hash and the start time of each.
//   It is not a renderer (no IMediaSeeking, no IAMFilterMiscFlags) and sends no
//   EC_COMPLETE: it sets its own end event at EndOfStream.
//
//   DV AVI writer (CLSID_ZvDvAviWriter, IZvDvAviWriter, IFileSinkFilter): a renderer
//   (IAMFilterMiscFlags, EC_COMPLETE at EndOfStream) that writes the interleaved DV
//   stream into an AVI file, type 1 (one `iavs` stream) or type 2 (`vids` dvsd and
//   `auds` PCM of the frames' own audio), OpenDML past the first RIFF chunk. The file
//   name is set as on the platform's file writer (IFileSinkFilter::SetFileName). A disk
//   that fills ends the file at its last whole frame and posts EC_ERRORABORT with the
//   Win32 error.
//
// All are in-process objects of a host's module: create them with the functions below
// (or `new` the classes of dv_source.h / dv_sink.h); their factory templates allow
// registration later. Options may change only while the filter is stopped
// (VFW_E_NOT_STOPPED otherwise), except the seeks and the read-outs.
#pragma once

#include <objbase.h>
#include <strmif.h>
#include <windows.h>

// {2A1512C1-D2D4-4C4E-B3F6-306C723A378E}
extern "C" const GUID DECLSPEC_SELECTANY CLSID_ZvDvSource = {
    0x2a1512c1, 0xd2d4, 0x4c4e, {0xb3, 0xf6, 0x30, 0x6c, 0x72, 0x3a, 0x37, 0x8e}};
// {4A0F5D41-D9F2-4F14-B471-E596834B0368}
extern "C" const GUID DECLSPEC_SELECTANY CLSID_ZvDvSink = {
    0x4a0f5d41, 0xd9f2, 0x4f14, {0xb4, 0x71, 0xe5, 0x96, 0x83, 0x4b, 0x03, 0x68}};
// {65F671C8-5829-4F57-A8BC-58215C7E7BA4}
extern "C" const GUID DECLSPEC_SELECTANY IID_IZvDvSource = {
    0x65f671c8, 0x5829, 0x4f57, {0xa8, 0xbc, 0x58, 0x21, 0x5c, 0x7e, 0x7b, 0xa4}};
// {A1C8B46D-6904-4B00-AD39-CBD5A58339D7}
extern "C" const GUID DECLSPEC_SELECTANY IID_IZvDvSink = {
    0xa1c8b46d, 0x6904, 0x4b00, {0xad, 0x39, 0xcb, 0xd5, 0xa5, 0x83, 0x39, 0xd7}};
// {EA9EB197-D37D-497A-AE62-3D5013B9F128}
extern "C" const GUID DECLSPEC_SELECTANY IID_IZvDvSeekCallback = {
    0xea9eb197, 0xd37d, 0x497a, {0xae, 0x62, 0x3d, 0x50, 0x13, 0xb9, 0xf1, 0x28}};
// {7DF36920-63BB-4082-8094-5A029A50E2B2}
extern "C" const GUID DECLSPEC_SELECTANY IID_IZvDvSource2 = {
    0x7df36920, 0x63bb, 0x4082, {0x80, 0x94, 0x5a, 0x02, 0x9a, 0x50, 0xe2, 0xb2}};

// {0C7C3E8B-5B0F-4E7E-9A55-4C2D8E6A91B3}
extern "C" const GUID DECLSPEC_SELECTANY CLSID_ZvDvAviWriter = {
    0x0c7c3e8b, 0x5b0f, 0x4e7e, {0x9a, 0x55, 0x4c, 0x2d, 0x8e, 0x6a, 0x91, 0xb3}};
// {D3A1F4E2-7C4B-4B8E-8F1D-2E6B9C0A5D17}
extern "C" const GUID DECLSPEC_SELECTANY IID_IZvDvAviWriter = {
    0xd3a1f4e2, 0x7c4b, 0x4b8e, {0x8f, 0x1d, 0x2e, 0x6b, 0x9c, 0x0a, 0x5d, 0x17}};

enum ZvDvPace : DWORD
{
    ZV_DVPACE_REALTIME = 0, // one frame per frame period (29.97 or 25 fps) by the filter's own timer
    ZV_DVPACE_FAST = 1,     // as fast as the graph takes frames
};

// Packed timecodes are ((hours * 100 + minutes) * 100 + seconds) * 100 + frames.
MIDL_INTERFACE("65F671C8-5829-4F57-A8BC-58215C7E7BA4")
IZvDvSource : public IUnknown
{
    // A raw DV file (frames of 120000 or 144000 bytes, the size read from the first
    // frame's header); NULL or "" selects the generated clip. Opens and indexes the file
    // at once: an unreadable file, one without a whole DV frame, and one with a frame
    // whose header says the other system (VFW_E_INVALID_FILE_FORMAT) fail here. Bytes
    // after the last whole frame are ignored.
    virtual HRESULT STDMETHODCALLTYPE SetInputFile(LPCWSTR pszPath) = 0;
    // The generated clip: 625/50 (bPal) or 525/60, nFrames long (0: endless), its first
    // frame labelled nStartTimecode (drop-frame labels for 525/60). Selects the clip.
    virtual HRESULT STDMETHODCALLTYPE SetGeneratedClip(BOOL bPal, LONG nFrames, LONG nStartTimecode) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetPace(ZvDvPace pace) = 0;
    // Real-time pace (and live mode) at dFramesPerSecond frames a second instead of the
    // stream's own rate: a tape played faster or slower. Sample times stay k * d.
    // <= 0: the stream's own rate (the default).
    virtual HRESULT STDMETHODCALLTYPE SetPaceRate(double dFramesPerSecond) = 0;
    // Live: frames are due on the real-time clock whatever the pace; a frame that cannot
    // be handed over within nDeadlineMs of its due time (<= 0: one frame period) is
    // dropped and counted, and the clip moves on as a running tape would.
    virtual HRESULT STDMETHODCALLTYPE SetLive(BOOL bLive, LONG nDeadlineMs) = 0;
    // Rewinds (or winds) to the first frame that carries the timecode, or else to the
    // first frame, in stream order, with a greater one (so a label that drop-frame
    // counting skips finds the frame after it, and one before the first frame finds the
    // first); E_INVALIDARG when there is none. The endless clip counts on from its start
    // label, wrapping at midnight. While running it takes effect at the next frame, time
    // stamps continuing; while stopped, the next run starts there.
    virtual HRESULT STDMETHODCALLTYPE SeekToTimecode(LONG nPackedTimecode) = 0;
    // The source's format: DVINFO block, bytes per frame, frames (0: endless).
    virtual HRESULT STDMETHODCALLTYPE GetFormat(DVINFO * pInfo, LONG * pcbFrame, LONG * pnFrames) = 0;
    // Frames delivered and dropped in the current (or last) run.
    virtual HRESULT STDMETHODCALLTYPE GetCounters(LONG * pnDelivered, LONG * pnDropped) = 0;
};

// What a host is told when a seek of IZvDvSource2 takes effect.
MIDL_INTERFACE("EA9EB197-D37D-497A-AE62-3D5013B9F128")
IZvDvSeekCallback : public IUnknown
{
    // Called once, on the source's streaming thread, right before it delivers the first
    // frame from the seek's position: the delivery of the frame before it has returned
    // and this one's has not begun, so whatever the host does here falls exactly between
    // the two (a tape deck keeps playing; the host acts at the cut). nFrame: the source
    // frame about to be delivered (the target; in live mode a later one when the target
    // was dropped); nDelivered: frames delivered in this run before it. The source holds
    // no lock while it calls; the call must return promptly and must not change the
    // graph's state (a Stop waits for this thread). The return value is ignored.
    virtual HRESULT STDMETHODCALLTYPE SeekTakingEffect(LONGLONG nFrame, LONG nDelivered) = 0;
};

// IZvDvSource with a seek that tells the host when it takes effect.
MIDL_INTERFACE("7DF36920-63BB-4082-8094-5A029A50E2B2")
IZvDvSource2 : public IZvDvSource
{
    // As SeekToTimecode; pCallback (NULL: none) is called when the seek takes effect.
    // The source holds a reference until then. A seek that a later one, or a change of
    // source, replaces before its first frame is delivered, and one whose run ends first,
    // releases its callback uncalled; one asked for while stopped is told at the first
    // frame of the next run. A refused seek (E_INVALIDARG) leaves any pending one as it is.
    virtual HRESULT STDMETHODCALLTYPE SeekToTimecodeNotify(LONG nPackedTimecode,
                                                           IZvDvSeekCallback * pCallback) = 0;
};

MIDL_INTERFACE("A1C8B46D-6904-4B00-AD39-CBD5A58339D7")
IZvDvSink : public IUnknown
{
    // The raw .dv file each run writes (created anew at every Pause from Stopped);
    // NULL or "" writes nothing and only counts.
    virtual HRESULT STDMETHODCALLTYPE SetOutputFile(LPCWSTR pszPath) = 0;
    // At most dFramesPerSecond frames a second are accepted (<= 0: no limit).
    virtual HRESULT STDMETHODCALLTYPE SetRateLimit(double dFramesPerSecond) = 0;
    // Before every nEveryFrames-th frame, Receive blocks for nStallMs (0: never).
    virtual HRESULT STDMETHODCALLTYPE SetStalls(LONG nEveryFrames, LONG nStallMs) = 0;
    // Keep the per-frame hash and start time list (off by default).
    virtual HRESULT STDMETHODCALLTYPE SetHashList(BOOL bKeep) = 0;
    // Frames and bytes received in the current (or last) run, and whether EndOfStream came.
    virtual HRESULT STDMETHODCALLTYPE GetCounters(LONG * pnFrames, LONGLONG * pcbBytes, BOOL * pbEnded) = 0;
    // Hash (64-bit FNV-1a of the sample's data) and start time of frame nIndex of the
    // hash list; E_INVALIDARG past its end. rtStart is -1 for a sample without time.
    virtual HRESULT STDMETHODCALLTYPE GetFrameInfo(LONG nIndex, ULONGLONG * pHash,
                                                   REFERENCE_TIME * prtStart) = 0;
    // A manual-reset event, set at EndOfStream and reset at every Pause from Stopped.
    // The handle belongs to the filter: do not close it.
    virtual HRESULT STDMETHODCALLTYPE GetEndEvent(HANDLE * phEvent) = 0;
};

// What the AVI writer has done in the current (or last) run.
struct ZvDvAviCounters {
    DWORD cbSize;                // sizeof(ZvDvAviCounters), set by the caller
    LONGLONG nFramesWritten;     // frames in the file (only what is on disk)
    LONGLONG nFramesNotWritten;  // frames received that are not in the file
    LONGLONG cbFile;             // bytes of the file on disk
    LONG nRiffChunks;            // RIFF chunks closed or open
    LONG nAudioModeChanges;      // type 2: changes of the frames' audio mode (warnings)
    LONGLONG nSilentAudioFrames; // type 2: frames whose audio the file's format cannot carry
    LONG nAudioSampleRate;       // type 2: the file's sampling frequency (0 before a frame)
    HRESULT hrError;             // the first write error (S_OK: none)
    BOOL bEnded;                 // EndOfStream came and the file is finished
};

MIDL_INTERFACE("D3A1F4E2-7C4B-4B8E-8F1D-2E6B9C0A5D17")
IZvDvAviWriter : public IUnknown
{
    // 1: one interleaved `iavs` stream; 2 (the default): a video and a PCM audio stream.
    virtual HRESULT STDMETHODCALLTYPE SetAviType(LONG nType) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetAviType(LONG * pnType) = 0;
    // Bytes per RIFF chunk (1 MiB .. 2 GiB; 0: the default, 1 GiB). The first chunk is the
    // part that AVI 1.0 readers see.
    virtual HRESULT STDMETHODCALLTYPE SetRiffLimit(LONGLONG cbRiff) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCounters(ZvDvAviCounters * pCounters) = 0;
    // A manual-reset event, set once the file is finished after EndOfStream (or at an
    // error), reset at every Pause from Stopped. The handle belongs to the filter.
    virtual HRESULT STDMETHODCALLTYPE GetEndEvent(HANDLE * phEvent) = 0;
};

// {5E2B7A90-3C1D-4F6A-8B25-91D4E07C6A38}
extern "C" const GUID DECLSPEC_SELECTANY IID_IZvDvSplitPlan = {
    0x5e2b7a90, 0x3c1d, 0x4f6a, {0x8b, 0x25, 0x91, 0xd4, 0xe0, 0x7c, 0x6a, 0x38}};
// {B8C41F2D-6E07-4A93-9D5C-27F0A1E8B466}
extern "C" const GUID DECLSPEC_SELECTANY IID_IZvDvSplitSink = {
    0xb8c41f2d, 0x6e07, 0x4a93, {0x9d, 0x5c, 0x27, 0xf0, 0xa1, 0xe8, 0xb4, 0x66}};

// What a splitting sink asks its host before it writes each frame: whether the frame
// begins a new output file, and its name. The host answers from what it knows of the
// stream (the buffer's segments); where it does not know yet, the sink waits and asks
// again, so a frame never goes into a file before its place is known.
MIDL_INTERFACE("5E2B7A90-3C1D-4F6A-8B25-91D4E07C6A38")
IZvDvSplitPlan : public IUnknown
{
    // Called on the sink's streaming thread, with its receive lock held, for frame
    // nFrame of the run (the frames this sink took before it, from 0), in order, once
    // for each frame (again after S_FALSE). S_OK: *pbNewFile says whether the frame
    // begins a new file, and then pszName[0..cchName) holds its path (terminated);
    // S_FALSE: not known yet, ask again (the sink waits a few milliseconds between
    // asks, cut short by a stop or a flush); a failure: the sink writes no more files
    // and fails the sample with it. It must return promptly and not change the graph.
    virtual HRESULT STDMETHODCALLTYPE FrameStartsFile(LONGLONG nFrame, BOOL * pbNewFile, LPWSTR pszName,
                                                      DWORD cchName) = 0;
};

// A sink that can write one file per part of the stream (the DV sink and the DV AVI
// writer): with a plan, the output file name is not used, and the plan names every
// file, the first frame's included (a frame before the first file is counted as not
// written).
MIDL_INTERFACE("B8C41F2D-6E07-4A93-9D5C-27F0A1E8B466")
IZvDvSplitSink : public IUnknown
{
    // While stopped (VFW_E_NOT_STOPPED otherwise); NULL: one file, as set (the default).
    // The sink holds a reference until it is replaced or the sink goes.
    virtual HRESULT STDMETHODCALLTYPE SetSplitPlan(IZvDvSplitPlan * pPlan) = 0;
    // Files the current (or last) run has begun.
    virtual HRESULT STDMETHODCALLTYPE GetSplitFiles(LONG * pnFiles) = 0;
};

#ifdef __CRT_UUID_DECL
__CRT_UUID_DECL(IZvDvSource, 0x65f671c8, 0x5829, 0x4f57, 0xa8, 0xbc, 0x58, 0x21, 0x5c, 0x7e, 0x7b, 0xa4)
__CRT_UUID_DECL(IZvDvAviWriter, 0xd3a1f4e2, 0x7c4b, 0x4b8e, 0x8f, 0x1d, 0x2e, 0x6b, 0x9c, 0x0a, 0x5d, 0x17)
__CRT_UUID_DECL(IZvDvSink, 0xa1c8b46d, 0x6904, 0x4b00, 0xad, 0x39, 0xcb, 0xd5, 0xa5, 0x83, 0x39, 0xd7)
__CRT_UUID_DECL(IZvDvSeekCallback, 0xea9eb197, 0xd37d, 0x497a, 0xae, 0x62, 0x3d, 0x50, 0x13, 0xb9, 0xf1, 0x28)
__CRT_UUID_DECL(IZvDvSplitPlan, 0x5e2b7a90, 0x3c1d, 0x4f6a, 0x8b, 0x25, 0x91, 0xd4, 0xe0, 0x7c, 0x6a, 0x38)
__CRT_UUID_DECL(IZvDvSplitSink, 0xb8c41f2d, 0x6e07, 0x4a93, 0x9d, 0x5c, 0x27, 0xf0, 0xa1, 0xe8, 0xb4, 0x66)
__CRT_UUID_DECL(IZvDvSource2, 0x7df36920, 0x63bb, 0x4082, 0x80, 0x94, 0x5a, 0x02, 0x9a, 0x50, 0xe2, 0xb2)
#endif

// Creates a filter, not aggregated, and returns the interface asked for.
HRESULT ZvCreateDvSource(REFIID riid, void **ppv);
HRESULT ZvCreateDvSink(REFIID riid, void **ppv);
HRESULT ZvCreateDvAviWriter(REFIID riid, void **ppv);

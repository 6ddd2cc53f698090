/*
 * ZVDVBuffer.h - public header for host applications of the Zelvora DV Buffer filter.
 *
 * The filter (CLSID_ZVDVBuffer, module ZVDVBuffer.ax) sits between a DV capture source
 * and a slower consumer. A host creates it with CoCreateInstance and steers a capture
 * run through five interfaces, each extending the one before (a host built for an
 * older one keeps working, and asks for the newest it knows):
 *
 *   IID_IZVDVBuffer  {A35FB884-0F9A-4CA0-A64C-499B3865D5AD}  the original interface
 *   IID_IZVDVBuffer2 {D932F3C0-8365-4FF3-82AC-D93996B8D1FC}  adds SetFileNameW
 *   IID_IZVDVBuffer3 {CA600C4E-2964-4477-9A30-777115681345}  adds GetStatistics
 *   IID_IZVDVBuffer4 {88D90352-0AB3-461F-B33E-3E442622E876}  adds the run settings
 *   IID_IZVDVBuffer5 {3B0F7C6E-5D21-4E8A-9C47-1F6A2D8B0E53}  adds the tape's segments and
 *                                                            damaged frames
 *
 * The filter answers all five identifiers with the same pointer and the same method
 * table, so a host that asks for IID_IZVDVBuffer may also call SetFileNameW through it.
 * IAMDroppedFrames is answered by the filter object too (not by its pins). A guide for
 * host developers, with a complete example host, is docs/host-guide.md.
 * Usable from C and C++; every method is __stdcall (STDMETHODCALLTYPE) and returns an
 * HRESULT. The identifiers are defined here (selectany): no INITGUID is needed.
 *
 * Settings are read from HKEY_CURRENT_USER (else HKEY_LOCAL_MACHINE)
 * \SOFTWARE\Zelvora\Common\DVBuffer\<host executable's name>, each a REG_DWORD or
 * 4 bytes of REG_BINARY; a value of any other type or size counts as not set. The
 * input pin refuses its connection with HRESULT_FROM_WIN32(ERROR_INVALID_DATA) when
 * "DVBufferSize" (frames per half of the RAM buffer) is outside 1 to 4294967295 divided
 * by the frame size in bytes (35791 for 120000-byte frames, 29826 for 144000-byte ones),
 * and then writes no value back.
 */
#ifndef ZVDVBUFFER_PUBLIC_H
#define ZVDVBUFFER_PUBLIC_H

#include <objbase.h>
#include <windows.h>

#include <evcode.h>

/* C++ const objects have internal linkage unless declared extern; C's have external. */
#ifdef __cplusplus
#define ZVDV_DEFINE_ID extern "C" const GUID DECLSPEC_SELECTANY
#else
#define ZVDV_DEFINE_ID const GUID DECLSPEC_SELECTANY
#endif

/* {58107D72-A488-453D-9240-246136C6F743} */
ZVDV_DEFINE_ID CLSID_ZVDVBuffer = {
    0x58107d72, 0xa488, 0x453d, {0x92, 0x40, 0x24, 0x61, 0x36, 0xc6, 0xf7, 0x43}};
/* {A35FB884-0F9A-4CA0-A64C-499B3865D5AD} */
ZVDV_DEFINE_ID IID_IZVDVBuffer = {
    0xa35fb884, 0x0f9a, 0x4ca0, {0xa6, 0x4c, 0x49, 0x9b, 0x38, 0x65, 0xd5, 0xad}};
/* {D932F3C0-8365-4FF3-82AC-D93996B8D1FC} */
ZVDV_DEFINE_ID IID_IZVDVBuffer2 = {
    0xd932f3c0, 0x8365, 0x4ff3, {0x82, 0xac, 0xd9, 0x39, 0x96, 0xb8, 0xd1, 0xfc}};
/* {CA600C4E-2964-4477-9A30-777115681345} */
ZVDV_DEFINE_ID IID_IZVDVBuffer3 = {
    0xca600c4e, 0x2964, 0x4477, {0x9a, 0x30, 0x77, 0x71, 0x15, 0x68, 0x13, 0x45}};
/* {88D90352-0AB3-461F-B33E-3E442622E876} */
ZVDV_DEFINE_ID IID_IZVDVBuffer4 = {
    0x88d90352, 0x0ab3, 0x461f, {0xb3, 0x3e, 0x3e, 0x44, 0x26, 0x22, 0xe8, 0x76}};
/* {3B0F7C6E-5D21-4E8A-9C47-1F6A2D8B0E53} */
ZVDV_DEFINE_ID IID_IZVDVBuffer5 = {
    0x3b0f7c6e, 0x5d21, 0x4e8a, {0x9c, 0x47, 0x1f, 0x6a, 0x2d, 0x8b, 0x0e, 0x53}};

/*
 * The current capture run's figures (IZVDVBuffer3::GetStatistics). Cleared when a run
 * starts (the filter leaves the stopped state); ResetBuffer does not clear them. Every
 * count is 64 bits. The caller sets cbSize to the size of the structure it knows: the
 * filter fills that prefix only, so fields appended later never reach an older host.
 * The filter sets cbSize to the bytes it filled (at most its own structure's), so a
 * host built with this header that meets an older module reads a field only when
 * cbSize covers it. Fields were appended in three steps, each group at the end: up to
 * aBreaks (200 + 256 entries, 4296 bytes), then the disk guard's nReserveLost to
 * nSpillSecondsLeft, then nPausesWithoutTimecode to dwSpillFlags (4376 bytes), then the RAM
 * tier's nTierFrames to nTierCapacityBytes and the tape's nSegments to nConcealedBlocks
 * (4440 bytes in all, on 32-bit and 64-bit builds alike).
 *
 * Every frame a running capture is given (a sample with data, between the run's start
 * and its end) counts once in nOffered and once in exactly one of nStored, nDropped,
 * nIgnored and nSkipped. Of the stored frames, nWriteLost were lost afterwards because
 * their spill write failed or fell short, nReserveLost held back by the disk guard and
 * nDiscarded thrown away from the spill files; the others are kept and reach the
 * output. "RAM" is the double buffer, "disk" the spill files not yet read. Once a run
 * has ended (its spill files closed): nStored = nDelivered + nWriteLost + nReserveLost
 * + nDiscarded. IAMDroppedFrames counts nDropped, nWriteLost, nReserveLost and
 * nDiscarded as dropped; its GetDroppedInfo gives the run's first 256 of those frames
 * by frame number (nOffered before each), ascending.
 */
/*
 * A timecode break: a frame whose timecode is not the one after the previous frame's
 * (a jump forward, a step back, a repeat, or a change between frames with and without
 * a readable timecode). Timecodes packed as ((h*100+m)*100+s)*100+f, -1 for none.
 */
typedef struct ZVDVBUFFER_BREAK {
    ULONGLONG nFrame;   /* the run's frame number (nOffered before it) of the frame after the break */
    LONG nPrevTimecode; /* the frame before */
    LONG nTimecode;     /* the frame after */
} ZVDVBUFFER_BREAK;

#define ZVDVBUFFER_MAX_BREAKS 256

typedef struct ZVDVBUFFER_STATS {
    DWORD cbSize;         /* in: bytes the caller provides, at least 8 */
    DWORD dwReserved;     /* 0 */
    ULONGLONG nOffered;   /* frames given to the input pin during the run */
    ULONGLONG nStored;    /* copied into the RAM (double) buffer */
    ULONGLONG nDropped;   /* lost by the buffer: both halves full, the writer behind */
    ULONGLONG nIgnored;   /* not stored: capture stopped, discarding, or paused */
    ULONGLONG nSkipped;   /* not stored: before the pause point while resuming */
    ULONGLONG nWriteLost; /* stored, then lost: their spill write failed or fell short */
    ULONGLONG nDelivered; /* frames delivered by the output pin: accepted downstream */
    ULONGLONG nRamFrames; /* backlog now: stored, not yet written (or lost) or put in the RAM tier */
    ULONGLONG nRamBytes;
    ULONGLONG nDiskFrames; /* backlog now: written to spill files, not yet delivered nor discarded */
    ULONGLONG nDiskBytes;
    ULONGLONG nPeakRamFrames; /* the largest backlogs of the run */
    ULONGLONG nPeakRamBytes;
    ULONGLONG nPeakDiskFrames;
    ULONGLONG nPeakDiskBytes;
    ULONGLONG nFilesCreated;  /* spill files created */
    ULONGLONG nFilesQueued;   /* spill files handed to the output side */
    ULONGLONG nFilesDeleted;  /* spill files closed (each is deleted on close) */
    ULONGLONG nBytesWritten;  /* bytes written to spill files */
    ULONGLONG nWriteFailures; /* failed or short spill writes, failed creations included */
    DWORD dwLastWriteError;   /* Win32 error of the last failure (a short write: the error
                                 of the rest, tried once; 0 only if the system names none) */
    DWORD dwLastTimecode;     /* last stored frame that had one: ((h*100+m)*100+s)*100+f */
    ULONGLONG nNoTimecode;    /* stored frames without a readable timecode */
    /* Timecode breaks between consecutive frames given to the store (stored, or dropped
     * by the buffer), so a drop is not a break; a frame ignored or skipped starts the
     * comparison again. The count follows the stream's DV system (the connected type's
     * DVINFO block, or the frames' own DIF headers where it names none), whatever the
     * frame size: 25 frames a second for 625/50; 30 for 525/60, with the drop-frame
     * numbering (frames 0 and 1 skipped at each minute not divisible by 10) only after a
     * frame whose time code pack has the drop-frame flag set. A timecode is read by its
     * digits (valid BCD, frames below 30, below 25 for 625/50), whatever its other flag
     * bits. Reported only: capture goes on through them. */
    ULONGLONG nTimecodeBreaks;
    DWORD nBreaks;     /* entries of aBreaks filled: the first breaks, up to ZVDVBUFFER_MAX_BREAKS */
    DWORD dwReserved2; /* 0 */
    ZVDVBUFFER_BREAK aBreaks[ZVDVBUFFER_MAX_BREAKS];
    /* The disk guard ("SpillReserveMB", "SpillLimitMB" under the host's key). Frames of a
     * hand-over the guard did not write count here, as stored frames lost, and not in
     * nWriteLost. Byte figures are the writer's own count since it last asked the system
     * (at activation and at each spill file it opens). */
    ULONGLONG nReserveLost;       /* stored, then not written: the reserve or the limit */
    ULONGLONG nSpillFreeBytes;    /* free bytes on the spill volume */
    ULONGLONG nSpillReserveBytes; /* the reserve in force */
    ULONGLONG nSpillLimitBytes;   /* the limit in force, 0 for none */
    ULONGLONG nSpillBytes;        /* bytes held in spill files now (written, file not yet deleted) */
    ULONGLONG nPeakSpillBytes;    /* the most they held at once in this run */
    /* Seconds of capture the spill volume still takes at the stream's own rate (frame
     * size times frame rate of the connected type): the free bytes above the reserve,
     * or the room left under the limit when that is smaller. */
    ULONGLONG nSpillSecondsLeft;
    /* Pauses whose first paused frame had no readable timecode: the resume of such a
     * pause cannot find its place on the tape and continues with the next frame that
     * arrives (EC_ZVDVBUFFER_PAUSE_WITHOUT_TIMECODE): the one case in which a resume is
     * not exact. */
    ULONGLONG nPausesWithoutTimecode;
    /* Stored and written (or put in the RAM tier), then thrown away because delivery
     * ended before the backlog drained: what the spill files closed then still held
     * unread (the one being read, the ones queued, the writer's own when its hand-on
     * gave up; each is deleted on close), what the RAM tier still held, the sample the
     * consumer refused, and the rest of a spill file that could
     * not be read back. Kept frames are the stored ones less nWriteLost, nReserveLost
     * and nDiscarded. */
    ULONGLONG nDiscarded;
    DWORD dwDiscardReason; /* the first reason of the run: a ZVDVBUFFER_DISCARD_* value */
    DWORD dwSpillFlags;    /* ZVDVBUFFER_SPILL_* bits */
    /* The RAM tier ("RamTierMB", 0 for none): stored frames handed to the output side in
     * memory instead of through a spill file. Receive stores each frame straight into
     * the tier while it has room (else into the double buffer, whose hand-overs the spill
     * writer puts into the tier as far as it has room), and a spill file is made only
     * for the backlog past it; once a spill file holds frames, the tier takes frames
     * again when it has room for min(300 frames, a quarter of the tier), or is empty,
     * so that a consumer just behind does not cut a small file per freed frame. Frames
     * reach the output in capture order whichever tier carried them. Backlog now: in the tier, not yet
     * delivered nor discarded; the peaks are the run's largest. nTierCapacityBytes is the tier's size in this
     * run: the bytes of the whole frames of the connection's size that fit the megabytes set (each frame also
     * takes 24 bytes of bookkeeping from them); 0: no tier. With a tier nRamFrames stays the double buffer's
     * backlog and nDiskFrames the spill files'; frames of the tier thrown away when delivery ended first
     * count in nDiscarded, and in the drop list, as the spill files' do. */
    ULONGLONG nTierFrames;
    ULONGLONG nTierBytes;
    ULONGLONG nPeakTierFrames;
    ULONGLONG nPeakTierBytes;
    ULONGLONG nTierCapacityBytes;
    /* What the buffer read from the stored frames' DIF blocks (IZVDVBuffer5): the
     * segments (recordings) started in this run, the damaged frames found, and the
     * video DIF blocks of those frames whose status said an error was concealed. */
    ULONGLONG nSegments;
    ULONGLONG nDamagedFrames;
    ULONGLONG nConcealedBlocks;
} ZVDVBUFFER_STATS;

/* dwDiscardReason */
#define ZVDVBUFFER_DISCARD_NONE 0        /* nothing discarded */
#define ZVDVBUFFER_DISCARD_STOPPED 1     /* the graph paused or stopped before the backlog drained */
#define ZVDVBUFFER_DISCARD_REFUSED 2     /* the consumer refused a sample or failed */
#define ZVDVBUFFER_DISCARD_READ_FAILED 3 /* a spill file could not be read back */

/* dwSpillFlags: the spill volume's free space could not be measured (or not yet), so
 * nSpillFreeBytes and nSpillSecondsLeft are 0 and mean "unknown", not "full". */
#define ZVDVBUFFER_SPILL_FREE_UNKNOWN 0x1

/*
 * Events the filter posts to the graph's event sink (IMediaEventSink::Notify), read by
 * the host through IMediaEvent::GetEvent. Receive never waits to post one: the figures
 * are handed to the filter's own thread, which posts at most a few events a second
 * however bad the stream is; what happens in between is summed into the next event.
 * Timecodes are packed as ((h*100+m)*100+s)*100+f, -1 for a frame without one.
 *
 * The rate: per code, the first event of a run goes out at once, each later one at
 * least 250 ms after the one before (so at most 4 a second per code); the counts of
 * the events of a code add up to the run's figure. EC_ZVDVBUFFER_PAUSE_WITHOUT_TIMECODE
 * has no gap: it goes out for each such pause as the writer takes it (pauses that come
 * before the writer took the last one share its event, which names the first). The poster is the spill writer
 * thread: while it is busy (a long write, a full queue) events wait for it. What a run
 * still holds when it ends (StopCapture, the graph's Pause from running, its Stop) is
 * posted as the writer ends, before the graph's Stop returns; nothing of a run is
 * posted after that. Events are posted while the filter holds no lock of its own.
 */
/* Frames the buffer lost (both halves full, the writer behind), once per burst. A
 * burst is posted once it has ended: at the next frame the buffer does not drop, or at
 * the run's end. Bursts that end within the 250 ms go into one event.
 * param1: frames lost in the burst (the bursts); param2: timecode of the first frame
 * lost (of the first burst). Frames lost by a failed spill write are not counted here. */
#define EC_ZVDVBUFFER_FRAMES_DROPPED (EC_USER + 0x5A01)
/* Timecode breaks. param1: breaks since the previous event of this code (at least 1);
 * param2: timecode of the frame after the first of them. */
#define EC_ZVDVBUFFER_TIMECODE_BREAK (EC_USER + 0x5A02)
/* A failed or short spill write, or a spill file that could not be created.
 * param1: the Win32 error of the first failure since the previous event of this code
 * (for a short write the error of the rest, tried once: ERROR_DISK_FULL on a full
 * volume; 0 only if the system names none); param2: frames lost by the failures since
 * then. */
#define EC_ZVDVBUFFER_SPILL_WRITE_FAILED (EC_USER + 0x5A03)
/* The disk guard held back a hand-over. An episode lasts from the first hand-over held
 * back to the next one written; the event goes out when an episode begins (episodes
 * that begin within the 250 ms share one event), and once more at the run's end when
 * frames were held back after the last one.
 * param1: frames held back since the previous event of this code (those of the
 * episodes that began since, and those the episode going on then held back after it),
 * so the events of a run add up to nReserveLost; param2: free MB on the spill volume
 * at the last of them, -1 when the volume could not be measured. */
#define EC_ZVDVBUFFER_DISK_RESERVE (EC_USER + 0x5A04)
/* At activation: the spill directory does not exist or cannot be written. Posted by
 * the spill writer as it starts (the check runs before the filter takes its locks).
 * param1: the Win32 error; param2: 0. */
#define EC_ZVDVBUFFER_SPILL_DIR_UNUSABLE (EC_USER + 0x5A05)
/* A pause whose first paused frame has no readable timecode, once for that pause: its
 * resume cannot be exact and continues with the next frame.
 * param1: the run's frame number of that frame (nOffered before it), low 32 bits;
 * param2: 0. */
#define EC_ZVDVBUFFER_PAUSE_WITHOUT_TIMECODE (EC_USER + 0x5A06)
/* New segments (recordings) began (see ZVDVBUFFER_SEGMENT).
 * param1: the ZVDVBUFFER_SEGMENT_* reasons OR-ed over the starts since the previous
 * event of this code; param2: the number of those starts. */
#define EC_ZVDVBUFFER_SEGMENT_START (EC_USER + 0x5A07)
/* Damaged frames were found (see ZVDVBUFFER_DAMAGED_FRAME).
 * param1: damaged frames since the previous event of this code; param2: the timecode
 * of the first of them, -1 for none. */
#define EC_ZVDVBUFFER_DAMAGED_FRAMES (EC_USER + 0x5A08)

/*
 * The tape as the buffer read it from the stored frames (IZVDVBuffer5).
 *
 * A segment is one recording: it begins at the run's first stored frame and at each
 * stored frame that starts a new recording (the reasons below). Dates and times are
 * the recording date and time of the frame's VAUX (or subcode, or AAUX) packs, as
 * recorded (no time zone; a two-digit year read as 1970 to 2069); a SYSTEMTIME whose
 * wYear is 0 means none (wDayOfWeek and wMilliseconds are always 0).
 *
 * The buffer's spill writer thread reads every stored frame once, in the order stored
 * (never the capture thread); a frame enters the lists when the writer takes it, at
 * most a half of the buffer after it was stored, and the last frames at the run's end.
 * A new recording starts at a frame that:
 *  - carries the recording start flag (REC ST 0 in a VAUX 0x61 or AAUX 0x51 source
 *    control pack) where the stored frame before it did not;
 *  - has a recording date and time more than one second before the last frame with one,
 *    or after it by more than the video between them (their frame numbers' distance at
 *    the frame rate) and one second (the packs' resolution): a contiguous recording is
 *    one segment however long;
 *  - breaks the timecode as nTimecodeBreaks counts it, between two frames that both have
 *    one and were stored one after the other (a frame not stored in between, or one
 *    without a timecode, starts the comparison again);
 *  - names another audio mode, aspect or DV system than the last frame that named one
 *    (a frame whose packs are missing names none).
 * The lists are the current run's (or, stopped, the last run's), cleared when a run starts.
 */
typedef struct ZVDVBUFFER_SEGMENT {
    ULONGLONG nFirstFrame; /* the run's frame number (nOffered before it) of its first frame */
    ULONGLONG nFrames;     /* stored frames in it (so far, for the last one) */
    LONG nFirstTimecode;   /* packed as above, -1 for none */
    LONG nLastTimecode;
    SYSTEMTIME stRecorded; /* recording date and time of its first frame; wYear 0: none */
    DWORD dwReasons;       /* ZVDVBUFFER_SEGMENT_* bits: why it began */
    DWORD dwAspect;        /* ZVDVBUFFER_ASPECT_*: of its first frame that named one */
    DWORD dwSystem;        /* 525 (525/60) or 625 (625/50), 0 unknown */
    DWORD nSampleRate;     /* audio, Hz (48000, 44100, 32000), of its first frame that named
                            * one (AAUX source pack); 0: no audio mode read */
    WORD wBitsPerSample;   /* 16 or 12; 0 as above */
    WORD nChannels;        /* 0 as above */
} ZVDVBUFFER_SEGMENT;

/* ZVDVBUFFER_SEGMENT.dwReasons */
#define ZVDVBUFFER_SEGMENT_RUN_START 0x01 /* the run's first stored frame */
#define ZVDVBUFFER_SEGMENT_REC_START 0x02 /* the recording start flag */
#define ZVDVBUFFER_SEGMENT_DATETIME 0x04  /* a recording date/time jump (beyond a frame, or back) */
#define ZVDVBUFFER_SEGMENT_TIMECODE 0x08  /* a timecode break */
#define ZVDVBUFFER_SEGMENT_AUDIO 0x10     /* the audio mode changed */
#define ZVDVBUFFER_SEGMENT_ASPECT 0x20    /* the aspect ratio changed */
#define ZVDVBUFFER_SEGMENT_SYSTEM 0x40    /* the DV system changed */

/* ZVDVBUFFER_SEGMENT.dwAspect */
#define ZVDVBUFFER_ASPECT_UNKNOWN 0
#define ZVDVBUFFER_ASPECT_4_3 1
#define ZVDVBUFFER_ASPECT_16_9 2

/* A damaged frame: video DIF blocks concealed by the deck, or its audio or subcode packs
 * missing or garbled. Missing packs count only once the run's frames had them (a source
 * that writes no audio is not damaged in every frame). */
typedef struct ZVDVBUFFER_DAMAGED_FRAME {
    ULONGLONG nFrame;       /* the run's frame number (nOffered before it) */
    LONG nTimecode;         /* packed as above, -1 for none */
    DWORD nConcealedBlocks; /* video DIF blocks whose status says an error was concealed */
    DWORD dwFaults;         /* ZVDVBUFFER_DAMAGE_* bits */
    DWORD dwReserved;       /* 0 */
} ZVDVBUFFER_DAMAGED_FRAME;

/* ZVDVBUFFER_DAMAGED_FRAME.dwFaults */
/* VIDEO_CONCEALED: video blocks whose STA is 0010, 0100, 0110, 1010, 1100 or 1110 (an
 * error concealed); AUDIO_MISSING: a half of the DIF sequences without an AAUX source
 * pack (0x50); AUDIO_GARBLED: source packs with a reserved sampling rate or quantisation,
 * or whose copies disagree on them; SUBCODE_MISSING: no readable time code pack in any
 * subcode sync block; SUBCODE_GARBLED: a time code pack with digits that are no BCD or
 * out of range, copies of one frame's label that disagree, or a recording date or time
 * pack there that does not read. */
#define ZVDVBUFFER_DAMAGE_VIDEO_CONCEALED 0x01 /* nConcealedBlocks > 0 */
#define ZVDVBUFFER_DAMAGE_AUDIO_MISSING 0x02   /* no audio source pack where the format puts one */
#define ZVDVBUFFER_DAMAGE_AUDIO_GARBLED 0x04   /* audio packs that disagree or are invalid */
#define ZVDVBUFFER_DAMAGE_SUBCODE_MISSING 0x08 /* no subcode pack where the format puts one */
#define ZVDVBUFFER_DAMAGE_SUBCODE_GARBLED 0x10 /* subcode packs that disagree or are invalid */

/* The first damaged frames of a run that IZVDVBuffer5 keeps; later ones are counted only. */
#define ZVDVBUFFER_MAX_DAMAGED_FRAMES 4096

/*
 * Method table positions 3 to 17, after the three IUnknown methods:
 *  3 SetFileName(path)      spill base path in the system code page; numbering restarts at 0.
 *                           Spill files are named <drive><dir><name>(N), without the
 *                           extension, N a signed 32-bit number. E_POINTER for NULL;
 *                           HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE) for a path
 *                           longer than 259 characters, and for one whose spill names
 *                           would not fit for every N: <name>(-2147483648) longer than 255
 *                           characters, or the whole name longer than 259;
 *                           HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION) for a string
 *                           not valid in the system code page. On any error the old
 *                           path and numbering stay in force.
 *  4 StopCapture()          ends capture; buffered frames still drain, then the
 *                           notification message is posted.
 *                           Methods 4 to 6 act on the capture run in progress: the next
 *                           run starts capturing, whatever was called before it.
 *  5 PauseCapture()         pauses at the next frame's timecode (00:00:00:00 included).
 *  6 ResumeCapture()        resumes at the frame whose timecode was recorded at the pause:
 *                           the first frame that lies at that timecode or up to 12 hours
 *                           after it on the 24-hour circle (so a rewind across midnight
 *                           is exact); frames before it, and frames without a readable
 *                           timecode, are skipped. When the pause's first frame had no
 *                           readable timecode, capture resumes with the next frame
 *                           (see EC_ZVDVBUFFER_PAUSE_WITHOUT_TIMECODE).
 *  7 SetNotifyWindow(w, m)  message m is posted to w (wParam 0, lParam 0) when delivery ends:
 *                           once per run of a connected output pin, also when the run
 *                           ends otherwise (the graph's Pause or Stop before the drain).
 *  8 SetNotifyWindow2(w, m) stored only.
 *  9 GetFrameCounts(&in, &out)  frames stored in this run, samples delivered since reset;
 *                           E_POINTER when either pointer is NULL.
 * 10 ResetBuffer()          S_OK: full reset (no run in progress); S_FALSE: a run is in
 *                           progress, only the two counters were cleared.
 * 11 SetDiscard(flag)       non-zero: incoming frames are ignored.
 * 12 SetFileNameW(path)     as SetFileName, wide characters.
 * 13 GetStatistics(&stats)  IZVDVBuffer3 and later: fills stats.cbSize bytes of the run's
 *                           figures (at most the structure this header describes) and
 *                           sets cbSize to the bytes filled. E_POINTER for NULL;
 *                           E_INVALIDARG for a cbSize below 8.
 *                           Never waits for the capture or a state change.
 * 14 SetRunSetting(name, v) IZVDVBuffer4: a run setting of this filter object, in
 *                           force from the next run (the next time the filter leaves
 *                           the stopped state; a run in progress keeps what it started
 *                           with), never written to the registry and not shared with
 *                           other filter objects. It takes the place of the host's
 *                           registry value of that name. v below 0 removes the object's
 *                           own value (the registry's or the default applies again).
 *                           Names (compared without regard to ASCII case, as registry
 *                           value names are): "SpillReserveMB" (default 1024),
 *                           "SpillLimitMB" (default 0, no limit) and "RamTierMB"
 *                           (default 0, no RAM tier: every frame through spill files),
 *                           megabytes of 2^20 bytes, see ZVDVBUFFER_STATS. The 32-bit
 *                           module takes a "RamTierMB" above 256 as 256, so that a
 *                           32-bit host keeps its address space. A tier the system
 *                           cannot give fails the run's start: Pause (and Run from
 *                           stopped) return E_OUTOFMEMORY, EC_ERRORABORT is posted and
 *                           the filter stays stopped. E_POINTER for NULL; E_INVALIDARG
 *                           for an unknown name.
 * 15 GetRunSetting(name, &v) the value the next run will use, never negative: the
 *                           object's own, else the registry's (a REG_DWORD or 4 bytes of
 *                           REG_BINARY under the host's key; a negative one counts as
 *                           none), else the default; a "RamTierMB" above the 32-bit
 *                           module's cap reads as the cap. E_POINTER for NULL; E_INVALIDARG
 *                           for an unknown name (*v is then left as it was).
 * 16 GetSegments(first, n, a, &copied, &total)  IZVDVBuffer5: copies the run's segments
 *                           from index first (0 the run's first), at most n of them, into
 *                           a[0..n-1]; *copied the number copied, *total the number the run
 *                           has now (the whole run's are kept). n 0 (a may then be NULL)
 *                           asks for the total only. E_POINTER for a NULL copied or
 *                           total, or a NULL a with n above 0. A first at or past the
 *                           total copies nothing (S_OK). Never waits for the capture
 *                           (a lock of the lists' own, held for the copy only).
 * 17 GetDamagedFrames(first, n, a, &copied, &total)  as GetSegments, for the damaged
 *                           frames kept (the run's first ZVDVBUFFER_MAX_DAMAGED_FRAMES;
 *                           nDamagedFrames counts them all).
 */
#undef INTERFACE
#define INTERFACE IZVDVBuffer
DECLARE_INTERFACE_(IZVDVBuffer, IUnknown)
{
    STDMETHOD(QueryInterface)(THIS_ REFIID riid, void **ppv) PURE;
    STDMETHOD_(ULONG, AddRef)(THIS) PURE;
    STDMETHOD_(ULONG, Release)(THIS) PURE;

    STDMETHOD(SetFileName)(THIS_ const char *pszFileName) PURE;
    STDMETHOD(StopCapture)(THIS) PURE;
    STDMETHOD(PauseCapture)(THIS) PURE;
    STDMETHOD(ResumeCapture)(THIS) PURE;
    STDMETHOD(SetNotifyWindow)(THIS_ HWND hWnd, UINT uMsg) PURE;
    STDMETHOD(SetNotifyWindow2)(THIS_ HWND hWnd, UINT uMsg) PURE;
    STDMETHOD(GetFrameCounts)(THIS_ LONG * pnReceived, LONG * pnDelivered) PURE;
    STDMETHOD(ResetBuffer)(THIS) PURE;
    STDMETHOD(SetDiscard)(THIS_ LONG bDiscard) PURE;
};

#undef INTERFACE
#define INTERFACE IZVDVBuffer2
DECLARE_INTERFACE_(IZVDVBuffer2, IZVDVBuffer)
{
    STDMETHOD(QueryInterface)(THIS_ REFIID riid, void **ppv) PURE;
    STDMETHOD_(ULONG, AddRef)(THIS) PURE;
    STDMETHOD_(ULONG, Release)(THIS) PURE;

    STDMETHOD(SetFileName)(THIS_ const char *pszFileName) PURE;
    STDMETHOD(StopCapture)(THIS) PURE;
    STDMETHOD(PauseCapture)(THIS) PURE;
    STDMETHOD(ResumeCapture)(THIS) PURE;
    STDMETHOD(SetNotifyWindow)(THIS_ HWND hWnd, UINT uMsg) PURE;
    STDMETHOD(SetNotifyWindow2)(THIS_ HWND hWnd, UINT uMsg) PURE;
    STDMETHOD(GetFrameCounts)(THIS_ LONG * pnReceived, LONG * pnDelivered) PURE;
    STDMETHOD(ResetBuffer)(THIS) PURE;
    STDMETHOD(SetDiscard)(THIS_ LONG bDiscard) PURE;

    STDMETHOD(SetFileNameW)(THIS_ const WCHAR *pwszFileName) PURE;
};

#undef INTERFACE
#define INTERFACE IZVDVBuffer3
DECLARE_INTERFACE_(IZVDVBuffer3, IZVDVBuffer2)
{
    STDMETHOD(QueryInterface)(THIS_ REFIID riid, void **ppv) PURE;
    STDMETHOD_(ULONG, AddRef)(THIS) PURE;
    STDMETHOD_(ULONG, Release)(THIS) PURE;

    STDMETHOD(SetFileName)(THIS_ const char *pszFileName) PURE;
    STDMETHOD(StopCapture)(THIS) PURE;
    STDMETHOD(PauseCapture)(THIS) PURE;
    STDMETHOD(ResumeCapture)(THIS) PURE;
    STDMETHOD(SetNotifyWindow)(THIS_ HWND hWnd, UINT uMsg) PURE;
    STDMETHOD(SetNotifyWindow2)(THIS_ HWND hWnd, UINT uMsg) PURE;
    STDMETHOD(GetFrameCounts)(THIS_ LONG * pnReceived, LONG * pnDelivered) PURE;
    STDMETHOD(ResetBuffer)(THIS) PURE;
    STDMETHOD(SetDiscard)(THIS_ LONG bDiscard) PURE;

    STDMETHOD(SetFileNameW)(THIS_ const WCHAR *pwszFileName) PURE;

    STDMETHOD(GetStatistics)(THIS_ ZVDVBUFFER_STATS * pStats) PURE;
};

#undef INTERFACE
#define INTERFACE IZVDVBuffer4
DECLARE_INTERFACE_(IZVDVBuffer4, IZVDVBuffer3)
{
    STDMETHOD(QueryInterface)(THIS_ REFIID riid, void **ppv) PURE;
    STDMETHOD_(ULONG, AddRef)(THIS) PURE;
    STDMETHOD_(ULONG, Release)(THIS) PURE;

    STDMETHOD(SetFileName)(THIS_ const char *pszFileName) PURE;
    STDMETHOD(StopCapture)(THIS) PURE;
    STDMETHOD(PauseCapture)(THIS) PURE;
    STDMETHOD(ResumeCapture)(THIS) PURE;
    STDMETHOD(SetNotifyWindow)(THIS_ HWND hWnd, UINT uMsg) PURE;
    STDMETHOD(SetNotifyWindow2)(THIS_ HWND hWnd, UINT uMsg) PURE;
    STDMETHOD(GetFrameCounts)(THIS_ LONG * pnReceived, LONG * pnDelivered) PURE;
    STDMETHOD(ResetBuffer)(THIS) PURE;
    STDMETHOD(SetDiscard)(THIS_ LONG bDiscard) PURE;

    STDMETHOD(SetFileNameW)(THIS_ const WCHAR *pwszFileName) PURE;

    STDMETHOD(GetStatistics)(THIS_ ZVDVBUFFER_STATS * pStats) PURE;

    STDMETHOD(SetRunSetting)(THIS_ const WCHAR *pwszName, LONG nValue) PURE;
    STDMETHOD(GetRunSetting)(THIS_ const WCHAR *pwszName, LONG *pnValue) PURE;
};

#undef INTERFACE
#define INTERFACE IZVDVBuffer5
DECLARE_INTERFACE_(IZVDVBuffer5, IZVDVBuffer4)
{
    STDMETHOD(QueryInterface)(THIS_ REFIID riid, void **ppv) PURE;
    STDMETHOD_(ULONG, AddRef)(THIS) PURE;
    STDMETHOD_(ULONG, Release)(THIS) PURE;

    STDMETHOD(SetFileName)(THIS_ const char *pszFileName) PURE;
    STDMETHOD(StopCapture)(THIS) PURE;
    STDMETHOD(PauseCapture)(THIS) PURE;
    STDMETHOD(ResumeCapture)(THIS) PURE;
    STDMETHOD(SetNotifyWindow)(THIS_ HWND hWnd, UINT uMsg) PURE;
    STDMETHOD(SetNotifyWindow2)(THIS_ HWND hWnd, UINT uMsg) PURE;
    STDMETHOD(GetFrameCounts)(THIS_ LONG * pnReceived, LONG * pnDelivered) PURE;
    STDMETHOD(ResetBuffer)(THIS) PURE;
    STDMETHOD(SetDiscard)(THIS_ LONG bDiscard) PURE;

    STDMETHOD(SetFileNameW)(THIS_ const WCHAR *pwszFileName) PURE;

    STDMETHOD(GetStatistics)(THIS_ ZVDVBUFFER_STATS * pStats) PURE;

    STDMETHOD(SetRunSetting)(THIS_ const WCHAR *pwszName, LONG nValue) PURE;
    STDMETHOD(GetRunSetting)(THIS_ const WCHAR *pwszName, LONG *pnValue) PURE;

    STDMETHOD(GetSegments)
    (THIS_ ULONG nFirst, ULONG nCount, ZVDVBUFFER_SEGMENT * paSegments, ULONG * pnCopied, ULONG * pnTotal)
        PURE;
    STDMETHOD(GetDamagedFrames)
    (THIS_ ULONG nFirst, ULONG nCount, ZVDVBUFFER_DAMAGED_FRAME * paFrames, ULONG * pnCopied, ULONG * pnTotal)
        PURE;
};
#undef INTERFACE

#if defined(__cplusplus) && defined(__CRT_UUID_DECL)
__CRT_UUID_DECL(IZVDVBuffer, 0xa35fb884, 0x0f9a, 0x4ca0, 0xa6, 0x4c, 0x49, 0x9b, 0x38, 0x65, 0xd5, 0xad)
__CRT_UUID_DECL(IZVDVBuffer2, 0xd932f3c0, 0x8365, 0x4ff3, 0x82, 0xac, 0xd9, 0x39, 0x96, 0xb8, 0xd1, 0xfc)
__CRT_UUID_DECL(IZVDVBuffer3, 0xca600c4e, 0x2964, 0x4477, 0x9a, 0x30, 0x77, 0x71, 0x15, 0x68, 0x13, 0x45)
__CRT_UUID_DECL(IZVDVBuffer4, 0x88d90352, 0x0ab3, 0x461f, 0xb3, 0x3e, 0x3e, 0x44, 0x26, 0x22, 0xe8, 0x76)
__CRT_UUID_DECL(IZVDVBuffer5, 0x3b0f7c6e, 0x5d21, 0x4e8a, 0x9c, 0x47, 0x1f, 0x6a, 0x2d, 0x8b, 0x0e, 0x53)
#endif

#endif /* ZVDVBUFFER_PUBLIC_H */

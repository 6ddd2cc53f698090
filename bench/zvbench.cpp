// zvbench: the filter's benchmarks under Wine. Each command prints key=value lines
// (one figure a line) that scripts/bench.sh gathers into its table.
//
//   zvbench limits   DIR FRAMES                    one-frame memcpy; two threads handing
//                                                  frames over through memory (a ring of
//                                                  ram=MB); delete-on-close files one frame
//                                                  per call; the two-thread pipeline (64
//                                                  frames per write, one per read)
//   zvbench e2e      DIR FRAMES [RSS_EVERY]        fast source -> ZVDVBuffer -> checking sink
//   zvbench live     DIR FRAMES FPS_IN FPS_OUT DEADLINE_MS
//                                                  live source -> ZVDVBuffer -> slower sink
//   zvbench realtime DIR FRAMES [direct]           29.97 fps through the graph; processor
//                                                  time (with "direct": the same graph
//                                                  without the buffer, the baseline)
//   zvbench receive  DIR FRAMES                    Receive's own cost: the end-to-end run
//                                                  with frames that carry DV timecodes in
//                                                  sequence, each call timed by the time
//                                                  stamp counter; zvbench_bare.exe is the
//                                                  same program with the run statistics
//                                                  compiled out (run_stats=0)
//
// DIR is a Linux directory (the spill directory, on the build's disk); FRAMES are
// 120000-byte benchmark frames (frame_pattern.h), checked frame for frame. An argument
// ram=MB anywhere gives the graph runs' buffer a RAM tier of MB (2^20 bytes; through
// IZVDVBuffer4's "RamTierMB"; 0: none, as without it) and the limits command's memory
// hand-over a ring of that size (default 256). The realtime runs also time each frame
// from its hand-over to the buffer until the sink has it (latency_*): the source and
// the sink each keep a table of counter readings by frame index, so neither the frame
// nor Receive carries anything extra.
#include "bench/bench_filters.h"
#include "bench/frame_pattern.h"

#include "base/comptr.h"
#include "base/frame_copy.h"
#include "capture/input_pin.h"
#include "filter/zvdvbuffer.h"

#include <dshow.h>
#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

using namespace zvbench;
using zv::ComPtr;

namespace {

// Maps a Unix path onto Wine's Z: drive, so "/tmp/spill/" becomes "Z:\tmp\spill". The path has to
// be absolute, since its leading slash supplies the backslash after the colon.
std::wstring WinPath(const char *pszUnix)
{
    std::wstring w = L"Z:";
    // The step through unsigned char keeps a byte above 127 from being sign-extended into a wrong
    // wide character.
    for (const char *p = pszUnix; *p; ++p)
        w += (*p == '/') ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(*p));
    // Callers append "\name" themselves, so trailing separators go; the size test stops at three
    // characters and leaves the root "Z:\" whole.
    while (w.size() > 3 && w.back() == L'\\')
        w.pop_back();
    return w;
}

// Six significant digits: 29.97003 prints as 29.97, and 1234567 as 1.23457e+06.
void Print(const char *key, double v)
{
    printf("%s=%.6g\n", key, v);
}

struct Percentiles {
    double p50 = 0, p99 = 0, max = 0, mean = 0; // microseconds
};

// The figures of v, whose values count units of `us` microseconds each.
Percentiles ToUs(std::vector<ULONG> v, double us)
{
    // An empty run gives zeros in every field; the early return also keeps at() and back() from
    // touching an empty vector.
    Percentiles r;
    if (v.empty())
        return r;
    std::sort(v.begin(), v.end());
    // Picks the element at floor(q * size) of the sorted values: with 4 values the median is index
    // 2, the third smallest.
    auto at = [&](double q) {
        size_t i = static_cast<size_t>(q * static_cast<double>(v.size()));
        // For q below 1 the index is in range already; the clamp puts a q of 1 on the last
        // element.
        if (i >= v.size())
            i = v.size() - 1;
        return v[i] * us;
    };
    r.p50 = at(0.50);
    r.p99 = at(0.99);
    r.max = v.back() * us;
    // Summed as a double, since a long run's ticks could overflow a 32-bit ULONG.
    double sum = 0;
    for (ULONG t : v)
        sum += t;
    r.mean = sum / static_cast<double>(v.size()) * us;
    return r;
}

Percentiles TicksToUs(std::vector<ULONG> v)
{
    // QpcSeconds(1) is the length of one tick, so at 10 MHz the unit is 0.1 us and a value of 25
    // comes out as 2.5 us.
    return ToUs(std::move(v), 1e6 * QpcSeconds(1));
}

void PrintPercentiles(const char *prefix, const Percentiles &p)
{
    char key[128];
    snprintf(key, sizeof key, "%s_p50_us", prefix);
    Print(key, p.p50);
    snprintf(key, sizeof key, "%s_p99_us", prefix);
    Print(key, p.p99);
    snprintf(key, sizeof key, "%s_max_us", prefix);
    Print(key, p.max);
    snprintf(key, sizeof key, "%s_mean_us", prefix);
    Print(key, p.mean);
}

// ---- Limits ----

BYTE *AllocPages(size_t cb)
{
    // VirtualAlloc's memory is zero already; the memset is there to touch every page, so first-use
    // page faults fall here and not inside a timed loop. Returns null on failure, and the caller
    // releases the block with VirtualFree.
    auto *p = static_cast<BYTE *>(VirtualAlloc(nullptr, cb, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (p)
        memset(p, 0, cb);
    return p;
}

// One frame copied per call into the slots of two 64-frame halves in turn, as Receive
// copies into the double buffer.
void MemcpyLimit(LONG nFrames)
{
    const size_t cbHalf = static_cast<size_t>(64) * kFrameBytes;
    BYTE *pHalves = AllocPages(2 * cbHalf);
    std::vector<BYTE> frame(kFrameBytes);
    FillFrame(frame.data(), 1);
    std::vector<ULONG> ticks;
    // Reserved up front so that push_back does not reallocate while the overall time is running.
    ticks.reserve(static_cast<size_t>(nFrames));
    const LONGLONG t0 = Qpc();
    for (LONG k = 0; k < nFrames; ++k) {
        // The slot wraps at 128: frame 64 lands in the first slot of the second half, and frame
        // 128 is back at the start of the first.
        BYTE *pDst = pHalves + static_cast<size_t>(k % 128) * kFrameBytes;
        const LONGLONG a = Qpc();
        memcpy(pDst, frame.data(), kFrameBytes);
        ticks.push_back(static_cast<ULONG>(Qpc() - a));
    }
    // This span also holds the counter reads and the push_backs, so memcpy_gbps comes out a little
    // lower than the per-call times alone would give.
    const double s = QpcSeconds(Qpc() - t0);
    PrintPercentiles("memcpy", TicksToUs(std::move(ticks)));
    Print("memcpy_gbps", static_cast<double>(nFrames) * kFrameBytes / s / 1e9);
    VirtualFree(pHalves, 0, MEM_RELEASE);
}

// How CreateSpill opens a name: Always replaces whatever is there in one call, while New first
// tries to create a fresh file and replaces an existing one only if that fails.
enum class Create
{
    Always,
    New
};

// Opens a spill file for one exclusive handle that both writes and reads it. The file is deleted
// when that handle closes, so the cost of deletion falls into CloseHandle. Failure is
// INVALID_HANDLE_VALUE, not null, which matters to PipeWriter, where null means "no file yet".
HANDLE CreateSpill(const std::wstring &path, Create mode)
{
    const DWORD flags = FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_DELETE_ON_CLOSE | FILE_ATTRIBUTE_TEMPORARY;
    if (mode == Create::New) {
        HANDLE h =
            CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, flags, nullptr);
        // Only a name that already exists goes on to CREATE_ALWAYS; any other error is returned as
        // it is, without a second attempt.
        if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS)
            return h;
    }
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, flags, nullptr);
}

// Gives names such as dir\pipe(3). dir must come without a trailing backslash, as WinPath leaves
// it.
std::wstring SpillName(const std::wstring &dir, const wchar_t *stem, LONG n)
{
    wchar_t name[64];
    swprintf(name, 64, L"\\%ls(%ld)", stem, static_cast<long>(n));
    return dir + name;
}

// One thread, one frame per call: 300 frames written to a delete-on-close file, read
// back from its start, the file closed; again until nFrames have gone through.
double PerCallLimit(const std::wstring &dir, LONG nFrames, Create mode)
{
    std::vector<BYTE> frame(kFrameBytes), in(kFrameBytes);
    // The body is filled once; afterwards StampIndex rewrites only the first word of each frame,
    // so the loop measures file calls and not frame generation. The checksum no longer fits the
    // new index, which is why the read side compares FrameIndex and does not call CheckFrame.
    FillFrame(frame.data(), 0);
    LONG bad = 0, nFile = 0;
    const LONGLONG t0 = Qpc();
    for (LONG k0 = 0; k0 < nFrames; k0 += 300) {
        // The last file takes the remainder: 700 frames make files of 300, 300 and 100.
        const LONG n = std::min<LONG>(300, nFrames - k0);
        HANDLE h = CreateSpill(SpillName(dir, L"percall", nFile++), mode);
        if (h == INVALID_HANDLE_VALUE)
            return 0;
        DWORD cb = 0;
        for (LONG k = 0; k < n; ++k) {
            StampIndex(frame.data(), static_cast<uint32_t>(k0 + k));
            WriteFile(h, frame.data(), kFrameBytes, &cb, nullptr);
        }
        // Writing and reading share the handle's one file position, which stands at the end after
        // the writes.
        SetFilePointer(h, 0, nullptr, FILE_BEGIN);
        for (LONG k = 0; k < n; ++k) {
            // Write results are not looked at above; a write that fell short shows up here as a
            // failed or short read.
            if (!ReadFile(h, in.data(), kFrameBytes, &cb, nullptr) || cb != kFrameBytes ||
                FrameIndex(in.data()) != k0 + k)
                ++bad;
        }
        CloseHandle(h);
    }
    const double s = QpcSeconds(Qpc() - t0);
    // Three kinds of result: -1 when a frame came back wrong, 0 (returned above) when a file could
    // not be created, otherwise frames per second, with the closing and deleting of the files
    // included in the time.
    return bad ? -1 : nFrames / s;
}

// Two threads: the writer fills files with 64 frames per WriteFile, starts a new file
// once one holds 300 frames or more, and queues each finished file; the reader reads
// one frame per ReadFile from each queued file and closes it.
struct PipeQueue {
    // Guards q; the condition variable is signalled after each push.
    CRITICAL_SECTION cs;
    CONDITION_VARIABLE cv;
    // Finished files in the order they were written, which the reader's running index relies on. A
    // null handle marks the end of the stream.
    std::deque<HANDLE> q;
    PipeQueue()
    {
        InitializeCriticalSection(&cs);
        InitializeConditionVariable(&cv);
    }
    ~PipeQueue() { DeleteCriticalSection(&cs); }
    void Push(HANDLE h)
    {
        EnterCriticalSection(&cs);
        q.push_back(h);
        LeaveCriticalSection(&cs);
        // Waking after the lock is released loses nothing, because Pop tests q under the lock
        // before it sleeps. One wake per push is enough for the single reader.
        WakeConditionVariable(&cv);
    }
    // Blocks until an entry is there and hands the handle's ownership to the caller.
    HANDLE Pop()
    {
        EnterCriticalSection(&cs);
        // A loop and not an if, since a condition variable may wake without a push. The wait
        // releases cs while it sleeps, so Push can get in.
        while (q.empty())
            SleepConditionVariableCS(&cv, &cs, INFINITE);
        HANDLE h = q.front();
        q.pop_front();
        LeaveCriticalSection(&cs);
        return h;
    }
};

// Shared by PipelineLimit and its two threads. The first three fields are set before the threads
// start; bad, read and closeMs belong to the reader and files to the writer, and PipelineLimit
// looks at them only after both threads have ended. So only the queue needs a lock.
struct PipeArgs {
    std::wstring dir;
    LONG nFrames;
    Create mode;
    PipeQueue queue;
    LONG bad = 0;
    // Frames read so far, which is also the index expected of the next frame.
    LONG read = 0;
    double closeMs = 0; // total time in CloseHandle of the reader
    LONG files = 0;
};

// The writing half of the pipeline. It owns a file's handle only while filling it; Push passes it
// to the reader, which closes it.
DWORD WINAPI PipeWriter(LPVOID pv)
{
    auto *a = static_cast<PipeArgs *>(pv);
    const size_t cbBatch = static_cast<size_t>(64) * kFrameBytes;
    BYTE *pBatch = AllocPages(cbBatch);
    for (int i = 0; i < 64; ++i)
        FillFrame(pBatch + static_cast<size_t>(i) * kFrameBytes, static_cast<uint32_t>(i));
    HANDLE h = nullptr;
    LONG nInFile = 0, nFile = 0;
    for (LONG k0 = 0; k0 < a->nFrames; k0 += 64) {
        const LONG n = std::min<LONG>(64, a->nFrames - k0);
        // Tested between whole batches, so a full file holds 320 frames: four batches make 256,
        // still under 300, and the fifth takes it past the limit.
        if (!h || nInFile >= 300) {
            if (h)
                a->queue.Push(h);
            h = CreateSpill(SpillName(a->dir, L"pipe", nFile++), a->mode);
            nInFile = 0;
            // The handle is then neither null nor usable, and the check after the loop keeps it
            // out of the queue. The reader's count falls short of nFrames, so PipelineLimit
            // reports -1.
            if (h == INVALID_HANDLE_VALUE)
                break;
        }
        for (LONG i = 0; i < n; ++i)
            StampIndex(pBatch + static_cast<size_t>(i) * kFrameBytes, static_cast<uint32_t>(k0 + i));
        DWORD cb = 0;
        WriteFile(h, pBatch, static_cast<DWORD>(n) * kFrameBytes, &cb, nullptr);
        nInFile += n;
    }
    if (h && h != INVALID_HANDLE_VALUE)
        a->queue.Push(h);
    // Pushed on every way out of the loop, after the last file; without it the reader would wait
    // in Pop for good and PipelineLimit would never return.
    a->queue.Push(nullptr);
    a->files = nFile;
    VirtualFree(pBatch, 0, MEM_RELEASE);
    return 0;
}

// The reading half: takes files until the null handle, checks each frame's index against one count
// that runs on across files, and times the closes apart from the reads.
DWORD WINAPI PipeReader(LPVOID pv)
{
    auto *a = static_cast<PipeArgs *>(pv);
    std::vector<BYTE> in(kFrameBytes);
    LONGLONG closeTicks = 0;
    for (;;) {
        HANDLE h = a->queue.Pop();
        if (!h)
            break;
        // The writer left the shared file position at the end of its data.
        SetFilePointer(h, 0, nullptr, FILE_BEGIN);
        DWORD cb = 0;
        // At the end of the file ReadFile succeeds with cb at 0, which ends the loop; a partial
        // frame ends it too and is not counted.
        while (ReadFile(h, in.data(), kFrameBytes, &cb, nullptr) && cb == kFrameBytes) {
            if (FrameIndex(in.data()) != a->read)
                ++a->bad;
            ++a->read;
        }
        // Only the close is timed, because that is where a delete-on-close file is removed.
        const LONGLONG c0 = Qpc();
        CloseHandle(h);
        closeTicks += Qpc() - c0;
    }
    a->closeMs = 1e3 * QpcSeconds(closeTicks);
    return 0;
}

// Runs both threads to their end and returns frames per second, or -1 if an index was wrong or the
// number of frames read is not nFrames. The mean time of the reader's closes goes to
// pCloseMsPerFile.
double PipelineLimit(const std::wstring &dir, LONG nFrames, Create mode, double *pCloseMsPerFile)
{
    PipeArgs a;
    a.dir = dir;
    a.nFrames = nFrames;
    a.mode = mode;
    const LONGLONG t0 = Qpc();
    HANDLE hr = CreateThread(nullptr, 0, PipeReader, &a, 0, nullptr);
    HANDLE hw = CreateThread(nullptr, 0, PipeWriter, &a, 0, nullptr);
    WaitForSingleObject(hw, INFINITE);
    WaitForSingleObject(hr, INFINITE);
    // Taken after both threads have ended, so it covers thread start, the writer's batch setup and
    // the deletion of the files.
    const double s = QpcSeconds(Qpc() - t0);
    CloseHandle(hw);
    CloseHandle(hr);
    *pCloseMsPerFile = a.files ? a.closeMs / a.files : 0;
    return (a.bad || a.read != nFrames) ? -1 : nFrames / s;
}

// Two threads handing frames over through memory: the first copies each frame into the
// next slot of a ring of cbRing bytes (one copy in), the second copies it out of the slot
// into its own frame (one copy out), each copy with the buffer's own (ZvCopyFrame), which
// under Wine beats the C runtime's memcpy by far on memory another core has just used. A side that finds the
// ring full or empty sleeps on a condition variable until the other side wakes it; each side wakes the other
// only when it sleeps. The limit a RAM tier between a source and a consumer can reach on this machine.
//
// Bare (bHarnessWork false), nothing else is on the way: the writer stamps the index into
// a frame filled once, the reader checks the index only. With bHarnessWork the two sides
// also do per frame what the graph's source and sink do in the end-to-end runs: the writer
// computes frame k whole into its own frame (FillFrame, as BenchSource's FillBuffer; those
// runs stamp no timecode) before its copy in, the reader checks every byte of its copy
// (CheckFrame, as BenchSink's Receive). That is the limit to set those runs against.
struct MemRing {
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE cvFilled = CONDITION_VARIABLE_INIT, cvFreed = CONDITION_VARIABLE_INIT;
    BYTE *pSlots = nullptr;
    LONG nSlots = 0;
    LONG nFrames = 0;
    bool bHarnessWork = false;
    // Guarded by lock: frames written and frames read so far, and who sleeps.
    LONG nWritten = 0, nRead = 0;
    bool bReaderWaits = false, bWriterWaits = false;
    LONG bad = 0; // the reader's
};

DWORD WINAPI MemRingWriter(LPVOID pv)
{
    auto *r = static_cast<MemRing *>(pv);
    std::vector<BYTE> frame(kFrameBytes);
    FillFrame(frame.data(), 0);
    for (LONG k = 0; k < r->nFrames; ++k) {
        AcquireSRWLockExclusive(&r->lock);
        while (r->nWritten - r->nRead >= r->nSlots) {
            r->bWriterWaits = true;
            SleepConditionVariableSRW(&r->cvFreed, &r->lock, INFINITE, 0);
        }
        r->bWriterWaits = false;
        ReleaseSRWLockExclusive(&r->lock);
        if (r->bHarnessWork)
            FillFrame(frame.data(), static_cast<uint32_t>(k));
        else
            StampIndex(frame.data(), static_cast<uint32_t>(k));
        ZvCopyFrame(r->pSlots + static_cast<size_t>(k % r->nSlots) * kFrameBytes, frame.data(), kFrameBytes);
        AcquireSRWLockExclusive(&r->lock);
        ++r->nWritten;
        const bool bWake = r->bReaderWaits;
        ReleaseSRWLockExclusive(&r->lock);
        if (bWake)
            WakeConditionVariable(&r->cvFilled);
    }
    return 0;
}

DWORD WINAPI MemRingReader(LPVOID pv)
{
    auto *r = static_cast<MemRing *>(pv);
    std::vector<BYTE> out(kFrameBytes);
    for (LONG k = 0; k < r->nFrames; ++k) {
        AcquireSRWLockExclusive(&r->lock);
        while (r->nWritten == r->nRead) {
            r->bReaderWaits = true;
            SleepConditionVariableSRW(&r->cvFilled, &r->lock, INFINITE, 0);
        }
        r->bReaderWaits = false;
        ReleaseSRWLockExclusive(&r->lock);
        ZvCopyFrame(out.data(), r->pSlots + static_cast<size_t>(k % r->nSlots) * kFrameBytes, kFrameBytes);
        AcquireSRWLockExclusive(&r->lock);
        ++r->nRead;
        const bool bWake = r->bWriterWaits;
        ReleaseSRWLockExclusive(&r->lock);
        if (bWake)
            WakeConditionVariable(&r->cvFreed);
        // On the reader's own copy, after the slot is given back, as the sink checks the
        // sample it was handed.
        const bool bGood =
            r->bHarnessWork ? CheckFrame(out.data(), static_cast<uint32_t>(k)) : FrameIndex(out.data()) == k;
        if (!bGood)
            ++r->bad;
    }
    return 0;
}

// Frames per second through the ring, or -1 when a frame came out wrong.
double MemRingLimit(LONG nFrames, LONG nRingMB, bool bHarnessWork)
{
    MemRing r;
    r.nSlots = std::max<LONG>(2, static_cast<LONG>((static_cast<ULONGLONG>(nRingMB) << 20) / kFrameBytes));
    r.nFrames = nFrames;
    r.bHarnessWork = bHarnessWork;
    r.pSlots = AllocPages(static_cast<size_t>(r.nSlots) * kFrameBytes);
    if (!r.pSlots)
        return 0;
    const LONGLONG t0 = Qpc();
    HANDLE hr = CreateThread(nullptr, 0, MemRingReader, &r, 0, nullptr);
    HANDLE hw = CreateThread(nullptr, 0, MemRingWriter, &r, 0, nullptr);
    WaitForSingleObject(hw, INFINITE);
    WaitForSingleObject(hr, INFINITE);
    const double s = QpcSeconds(Qpc() - t0);
    CloseHandle(hw);
    CloseHandle(hr);
    VirtualFree(r.pSlots, 0, MEM_RELEASE);
    return r.bad ? -1 : nFrames / s;
}

int CmdLimits(const std::wstring &dir, LONG nFrames, LONG nRingMB)
{
    MemcpyLimit(nFrames);
    Print("mem_ring_mb", nRingMB);
    Print("mem_pipe_fps", MemRingLimit(nFrames, nRingMB, false));
    Print("mem_pipe_work_fps", MemRingLimit(nFrames, nRingMB, true));
    double closeNew = 0, closeAlways = 0;
    // Alternated, so both modes see the same disk state.
    Print("percall_fps", PerCallLimit(dir, nFrames, Create::New));
    Print("pipe_fps", PipelineLimit(dir, nFrames, Create::New, &closeNew));
    Print("pipe_always_fps", PipelineLimit(dir, nFrames, Create::Always, &closeAlways));
    Print("percall_always_fps", PerCallLimit(dir, nFrames, Create::Always));
    Print("pipe_close_ms", closeNew);
    Print("pipe_always_close_ms", closeAlways);
    return 0;
}

// ---- Graph runs ----

// Processor time of this process (100 ns units).
LONGLONG ProcessCpu()
{
    FILETIME c, e, k, u;
    if (!GetProcessTimes(GetCurrentProcess(), &c, &e, &k, &u))
        return 0;
    // Joins the two 32-bit halves; kernel and user time are then added.
    auto v = [](const FILETIME &f) {
        return static_cast<LONGLONG>(f.dwHighDateTime) << 32 | f.dwLowDateTime;
    };
    return v(k) + v(u);
}

// The wineserver's processor time in clock ticks (1/100 s): Wine's server opens the
// files, so Z:\proc\self is the wineserver itself.
LONGLONG WineserverTicks()
{
    HANDLE h = CreateFileW(L"Z:\\proc\\self\\stat", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    // Zeroed, and read one byte short of its size, so the text stays terminated for the string
    // functions below.
    char buf[1024] = {};
    DWORD cb = 0;
    ReadFile(h, buf, sizeof buf - 1, &cb, nullptr);
    CloseHandle(h);
    // The name field stands in parentheses and may itself hold spaces or a parenthesis, so fields
    // are counted from the last one.
    const char *p = strrchr(buf, ')');
    if (!p)
        return -1;
    // Fields after the name: state(3) ... utime(14) stime(15).
    long long utime = 0, stime = 0;
    // Field 2 is the name just passed, so the first token the loop meets becomes field 3.
    int field = 2;
    for (const char *q = p + 1; *q && field < 15;) {
        while (*q == ' ')
            ++q;
        ++field;
        if (field == 14)
            utime = atoll(q);
        if (field == 15)
            stime = atoll(q);
        while (*q && *q != ' ')
            ++q;
    }
    return utime + stime;
}

// Total size of the files directly in dir; subdirectories are not entered. Gives 0 when the
// directory cannot be listed.
ULONGLONG DirBytes(const std::wstring &dir)
{
    ULONGLONG total = 0;
    WIN32_FIND_DATAW fd;
    HANDLE hFind = FindFirstFileW((dir + L"\\*").c_str(), &fd);
    if (hFind == INVALID_HANDLE_VALUE)
        return 0;
    do {
        if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            total += static_cast<ULONGLONG>(fd.nFileSizeHigh) << 32 | fd.nFileSizeLow;
    } while (FindNextFileW(hFind, &fd));
    FindClose(hFind);
    return total;
}

// The current working set, with the peak since process start in pPeak when that is given. On
// failure it returns 0 and leaves *pPeak as it was.
SIZE_T ResidentBytes(SIZE_T *pPeak)
{
    PROCESS_MEMORY_COUNTERS pmc = {};
    pmc.cb = sizeof pmc;
    if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc))
        return 0;
    if (pPeak)
        *pPeak = pmc.PeakWorkingSetSize;
    return pmc.WorkingSetSize;
}

// Samples the spill directory's size and this process's resident memory every 20 ms,
// and the resident memory each time the sink has passed another nEvery frames.
struct Sampler {
    std::wstring dir;
    BenchSink *pSink = nullptr;
    IZVDVBuffer2 *pControl = nullptr; // the buffer's counters, for the peak backlog; may be null
    LONG peakBacklog = 0;             // frames stored and not yet delivered, the most seen
    // 0 turns the checkpoints off.
    LONG nEvery = 0;
    // The one field both threads use while sampling runs. The peaks and checkpoints are the
    // sampling thread's until Stop has joined it.
    std::atomic<bool> bStop{false};
    ULONGLONG peakDisk = 0;
    SIZE_T peakRss = 0;
    std::vector<std::pair<LONG, SIZE_T>> checkpoints;
    HANDLE hThread = nullptr;

    static DWORD WINAPI Proc(LPVOID pv)
    {
        auto *s = static_cast<Sampler *>(pv);
        LONG nNext = s->nEvery;
        while (!s->bStop.load()) {
            s->peakDisk = std::max(s->peakDisk, DirBytes(s->dir));
            const SIZE_T rss = ResidentBytes(nullptr);
            s->peakRss = std::max(s->peakRss, rss);
            LONG nIn = 0, nOut = 0;
            if (s->pControl && SUCCEEDED(s->pControl->GetFrameCounts(&nIn, &nOut)))
                s->peakBacklog = std::max(s->peakBacklog, nIn - nOut);
            if (s->nEvery > 0 && s->pSink && s->pSink->Good() >= nNext) {
                s->checkpoints.emplace_back(s->pSink->Good(), rss);
                nNext += s->nEvery;
            }
            Sleep(20);
        }
        return 0;
    }
    void Start() { hThread = CreateThread(nullptr, 0, Proc, this, 0, nullptr); }
    void Stop()
    {
        bStop.store(true);
        if (hThread) {
            WaitForSingleObject(hThread, INFINITE);
            CloseHandle(hThread);
            // The last checkpoint: the run's end.
            if (nEvery > 0 && pSink && (checkpoints.empty() || checkpoints.back().first < pSink->Good()))
                checkpoints.emplace_back(pSink->Good(), ResidentBytes(nullptr));
        }
    }
};

struct GraphSetup {
    bool bBuffer = true;
    SourceConfig src;
    double dSinkFps = 0;
    std::wstring dir;
    LONG nRssEvery = 0;
    bool bSample = true;       // the 20 ms sampler (off for processor-time runs: it costs some)
    bool bReceiveCost = false; // the receive command's figures
    LONG nRamTierMB = -1;      // the buffer's "RamTierMB"; -1: not set (the default, none)
    bool bLatency = false;     // hand-over to arrival, by frame (latency_*)
};

// Calls left out of the receive command's figures: the run's first ones fault the
// halves' and the spill files' pages in.
constexpr size_t kReceiveWarmup = 500;

// Returns 1 from the enclosing function on failure, so it fits only functions that return int. The
// do/while makes it a single statement, which the unbraced ifs in RunGraph need.
#define CHECK_HR(expr)                                                                                       \
    do {                                                                                                     \
        HRESULT hr_ = (expr);                                                                                \
        if (FAILED(hr_)) {                                                                                   \
            fprintf(stderr, "zvbench: %s failed: 0x%08lx\n", #expr, static_cast<unsigned long>(hr_));        \
            return 1;                                                                                        \
        }                                                                                                    \
    } while (0)

// Returns the first pin of the given direction with a reference the caller must release, or null.
// RunGraph takes that reference over with Attach.
IPin *FirstPin(IBaseFilter *pFilter, PIN_DIRECTION dir)
{
    ComPtr<IEnumPins> e;
    if (FAILED(pFilter->EnumPins(&e)))
        return nullptr;
    IPin *p = nullptr;
    while (e->Next(1, &p, nullptr) == S_OK) {
        PIN_DIRECTION d;
        if (SUCCEEDED(p->QueryDirection(&d)) && d == dir)
            return p; // the caller releases it
        // Next hands out each pin with a reference, so a pin of the other direction is released
        // before the next one is fetched.
        p->Release();
    }
    return nullptr;
}

int RunGraph(const GraphSetup &setup)
{
    ComPtr<IGraphBuilder> graph;
    CHECK_HR(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                              graph.AssignVoid()));

    ComPtr<IBaseFilter> buffer;
    ComPtr<IZVDVBuffer2> control;
    ZVDVBuffer *pBuffer = nullptr;
    if (setup.bBuffer) {
        HRESULT hr = S_OK;
        CUnknown *pUnk = ZVDVBuffer::CreateInstance(nullptr, &hr);
        if (!pUnk || FAILED(hr)) {
            fprintf(stderr, "zvbench: ZVDVBuffer::CreateInstance failed: 0x%08lx\n",
                    static_cast<unsigned long>(hr));
            return 1;
        }
        CHECK_HR(pUnk->NonDelegatingQueryInterface(IID_IBaseFilter, buffer.AssignVoid()));
        pBuffer = static_cast<ZVDVBuffer *>(pUnk);
        CHECK_HR(buffer->QueryInterface(IID_IZVDVBuffer2, control.AssignVoid()));
        CHECK_HR(control->SetFileNameW((setup.dir + L"\\spill.dat").c_str()));
        if (setup.nRamTierMB >= 0) {
            ComPtr<IZVDVBuffer4> settings;
            const HRESULT hrTier = SUCCEEDED(buffer->QueryInterface(IID_IZVDVBuffer4, settings.AssignVoid()))
                                       ? settings->SetRunSetting(L"RamTierMB", setup.nRamTierMB)
                                       : E_NOINTERFACE;
            if (FAILED(hrTier)) {
                fprintf(stderr, "zvbench: this buffer has no RAM tier (RamTierMB: 0x%08lx)\n",
                        static_cast<unsigned long>(hrTier));
                Print("ram_tier_refused", 1);
                return 3;
            }
        }
    }

    SourceConfig srcCfg = setup.src;
    srcCfg.bSendTimes = setup.bLatency;
    srcCfg.pBackpressure = (setup.bBuffer && srcCfg.dFps <= 0) ? pBuffer : nullptr;
    // In paced runs the source only counts the frames the buffer did not store.
    if (setup.bBuffer && srcCfg.dFps > 0)
        srcCfg.pBackpressure = pBuffer;
    ComPtr<BenchSource> source;
    ComPtr<BenchSink> sink;
    {
        BenchSource *p = nullptr;
        CHECK_HR(BenchSource::Create(srcCfg, &p));
        source.Attach(p);
        BenchSink *q = nullptr;
        CHECK_HR(BenchSink::Create(setup.dSinkFps, &q));
        sink.Attach(q);
        if (setup.bLatency)
            sink->KeepArrivalTimes(setup.src.nFrames);
    }
    CHECK_HR(graph->AddFilter(source.Get(), L"source"));
    if (buffer)
        CHECK_HR(graph->AddFilter(buffer.Get(), L"buffer"));
    CHECK_HR(graph->AddFilter(sink.Get(), L"sink"));
    if (buffer) {
        ComPtr<IPin> in, out;
        in.Attach(FirstPin(buffer.Get(), PINDIR_INPUT));
        out.Attach(FirstPin(buffer.Get(), PINDIR_OUTPUT));
        CHECK_HR(graph->ConnectDirect(source->OutputPin(), in.Get(), nullptr));
        CHECK_HR(graph->ConnectDirect(out.Get(), sink->InputPin(), nullptr));
    } else {
        CHECK_HR(graph->ConnectDirect(source->OutputPin(), sink->InputPin(), nullptr));
    }
    {
        ComPtr<IMediaFilter> mf;
        CHECK_HR(graph->QueryInterface(IID_IMediaFilter, mf.AssignVoid()));
        CHECK_HR(mf->SetSyncSource(nullptr)); // no clock: nothing is held back for time stamps
    }
    ComPtr<IMediaControl> mc;
    CHECK_HR(graph->QueryInterface(IID_IMediaControl, mc.AssignVoid()));

    Sampler sampler;
    sampler.dir = setup.dir;
    sampler.pSink = sink.Get();
    sampler.nEvery = setup.nRssEvery;
    sampler.pControl = control.Get();
    if (setup.bSample)
        sampler.Start();

    const LONGLONG cpu0 = ProcessCpu();
    const LONGLONG ws0 = WineserverTicks();
    const LONGLONG t0 = Qpc();
    CHECK_HR(mc->Run());
    const DWORD dwTimeout = 900000;
    bool bOk = WaitForSingleObject(source->DoneEvent(), dwTimeout) == WAIT_OBJECT_0;
    if (control)
        control->StopCapture(); // the writer flushes the filling half and ends the stream
    bOk = bOk && WaitForSingleObject(sink->EndEvent(), dwTimeout) == WAIT_OBJECT_0;
    const LONGLONG t1 = Qpc();
    const LONGLONG cpu1 = ProcessCpu();
    const LONGLONG ws1 = WineserverTicks();
    mc->Stop();
    sampler.Stop();

    const SourceStats ss = source->Stats();
    const SinkStats ks = sink->Stats();
    LONG nReceived = 0, nDelivered = 0;
    if (control)
        control->GetFrameCounts(&nReceived, &nDelivered);

    const double wall = QpcSeconds(t1 - t0);
    const double span = QpcSeconds(ks.tLast - ss.tFirst);
    Print("completed", bOk ? 1 : 0);
    Print("frames", setup.src.nFrames);
    Print("delivered", ks.nGood);
    Print("bad", ks.nBad);
    Print("gaps", ks.nGaps);
    Print("lost", setup.src.nFrames - ks.nGood);
    Print("source_late", ss.nLate);
    Print("buffer_refused", ss.nRefused);
    Print("source_retries", static_cast<double>(ss.nRetries));
    Print("buffer_received", nReceived);
    Print("buffer_delivered", nDelivered);
    Print("seconds", span);
    Print("source_seconds", QpcSeconds(ss.tLast - ss.tFirst));
    Print("wall_seconds", wall);
    Print("fps", span > 0 ? ks.nGood / span : 0);
    Print("mbps", span > 0 ? ks.nGood * static_cast<double>(kFrameBytes) / span / 1e6 : 0);
    PrintPercentiles("receive", TicksToUs(source->ReceiveTicks()));
    if (!source->ServerCallTicks().empty())
        PrintPercentiles("server_call", TicksToUs(source->ServerCallTicks()));
    {
        // The slow calls, and where in the run they fell (frame numbers).
        const std::vector<ULONG> &t = source->ReceiveTicks();
        const double us = 1e6 * QpcSeconds(1);
        LONG n1 = 0, n2 = 0;
        std::vector<std::pair<ULONG, size_t>> worst;
        for (size_t i = 0; i < t.size(); ++i) {
            n1 += t[i] * us > 1000;
            n2 += t[i] * us > 2000;
            worst.emplace_back(t[i], i);
        }
        std::sort(worst.begin(), worst.end(), [](auto &a, auto &b) { return a.first > b.first; });
        Print("receive_over_1ms", n1);
        Print("receive_over_2ms", n2);
        printf("receive_worst=");
        for (size_t i = 0; i < worst.size() && i < 8; ++i)
            printf("%s%zu:%.0fus", i ? "," : "", worst[i].second, worst[i].first * us);
        printf("\n");
    }
    if (setup.bReceiveCost) {
        // What the run statistics saw: with them, every stored frame's timecode read and a
        // break (a repeat) for each frame the source sent again after a drop; without them
        // (zvbench_bare), zeros.
        Print("run_stats", kZvRunStats ? 1 : 0);
        ComPtr<IZVDVBuffer3> stats3;
        ZVDVBUFFER_STATS st = {};
        st.cbSize = sizeof st;
        if (buffer && SUCCEEDED(buffer->QueryInterface(IID_IZVDVBuffer3, stats3.AssignVoid())) &&
            SUCCEEDED(stats3->GetStatistics(&st))) {
            Print("stats_offered", static_cast<double>(st.nOffered));
            Print("stats_stored", static_cast<double>(st.nStored));
            Print("stats_no_timecode", static_cast<double>(st.nNoTimecode));
            Print("stats_breaks", static_cast<double>(st.nTimecodeBreaks));
        }
        std::vector<ULONG> cycles = source->ReceiveCycles();
        const size_t nSkip = std::min(kReceiveWarmup, cycles.size());
        cycles.erase(cycles.begin(), cycles.begin() + static_cast<std::ptrdiff_t>(nSkip));
        const double hz = source->CyclesPerSecond();
        Print("tsc_ghz", hz / 1e9);
        Print("recv_calls", static_cast<double>(cycles.size()));
        if (hz > 0)
            PrintPercentiles("recv", ToUs(std::move(cycles), 1e6 / hz));
    }
    Print("ram_tier_mb", setup.nRamTierMB > 0 ? setup.nRamTierMB : 0);
    {
        // The buffer's own account of its tiers: what went to spill files, and what the
        // RAM tier held at most.
        ComPtr<IZVDVBuffer3> stats3;
        ZVDVBUFFER_STATS st = {};
        st.cbSize = sizeof st;
        if (buffer && SUCCEEDED(buffer->QueryInterface(IID_IZVDVBuffer3, stats3.AssignVoid())) &&
            SUCCEEDED(stats3->GetStatistics(&st))) {
            Print("spill_bytes_written", static_cast<double>(st.nBytesWritten));
            if (st.cbSize >= offsetof(ZVDVBUFFER_STATS, nConcealedBlocks) + sizeof st.nConcealedBlocks) {
                Print("segments", static_cast<double>(st.nSegments));
                Print("damaged_frames", static_cast<double>(st.nDamagedFrames));
            }
            Print("spill_files_created", static_cast<double>(st.nFilesCreated));
            Print("peak_spill_bytes", static_cast<double>(st.nPeakSpillBytes));
            if (st.cbSize >= offsetof(ZVDVBUFFER_STATS, nTierCapacityBytes) + sizeof st.nTierCapacityBytes) {
                Print("tier_capacity_bytes", static_cast<double>(st.nTierCapacityBytes));
                Print("peak_tier_frames", static_cast<double>(st.nPeakTierFrames));
                Print("peak_tier_bytes", static_cast<double>(st.nPeakTierBytes));
            }
        }
    }
    if (setup.bSample)
        Print("peak_backlog_frames", sampler.peakBacklog);
    if (setup.bLatency) {
        // Hand-over to the buffer until the sink has the frame, for every frame both saw.
        const std::vector<LONGLONG> &sent = source->SendTimes();
        const std::vector<LONGLONG> &arrived = sink->ArrivalTimes();
        std::vector<ULONG> delay;
        delay.reserve(sent.size());
        for (size_t k = 0; k < sent.size() && k < arrived.size(); ++k) {
            if (sent[k] > 0 && arrived[k] >= sent[k])
                delay.push_back(static_cast<ULONG>(std::min<LONGLONG>(arrived[k] - sent[k], 0xFFFFFFFF)));
        }
        Print("latency_frames", static_cast<double>(delay.size()));
        PrintPercentiles("latency", TicksToUs(std::move(delay)));
    }
    Print("peak_disk_mb", sampler.peakDisk / 1e6);
    SIZE_T peakWs = 0;
    ResidentBytes(&peakWs);
    Print("rss_peak_mb", peakWs / 1e6);
    Print("rss_sampled_peak_mb", sampler.peakRss / 1e6);
    for (const auto &c : sampler.checkpoints) {
        char key[64];
        snprintf(key, sizeof key, "rss_at_%ld_mb", static_cast<long>(c.first));
        Print(key, c.second / 1e6);
    }
    Print("cpu_ms", (cpu1 - cpu0) / 1e4);
    Print("cpu_ms_per_s", wall > 0 ? (cpu1 - cpu0) / 1e4 / wall : 0);
    if (ws0 >= 0 && ws1 >= 0) {
        Print("wineserver_cpu_ms", (ws1 - ws0) * 10.0);
        Print("wineserver_cpu_ms_per_s", wall > 0 ? (ws1 - ws0) * 10.0 / wall : 0);
    }
    fflush(stdout);
    return bOk && ks.nBad == 0 ? 0 : 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: zvbench limits|e2e|live|realtime|receive DIR FRAMES [...]\n");
        return 1;
    }
    // ram=MB, wherever it stands, is taken out of the positional arguments.
    LONG nRamTierMB = -1;
    {
        int n = 1;
        for (int i = 1; i < argc; ++i) {
            if (strncmp(argv[i], "ram=", 4) == 0)
                nRamTierMB = atol(argv[i] + 4);
            else
                argv[n++] = argv[i];
        }
        argc = n;
        if (argc < 4) {
            fprintf(stderr, "usage: zvbench limits|e2e|live|realtime|receive DIR FRAMES [...] [ram=MB]\n");
            return 1;
        }
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const std::string cmd = argv[1];
    const std::wstring dir = WinPath(argv[2]);
    const LONG nFrames = atol(argv[3]);
    CreateDirectoryW(dir.c_str(), nullptr);
    int rc = 1;
    if (cmd == "limits") {
        rc = CmdLimits(dir, nFrames, nRamTierMB > 0 ? nRamTierMB : 256);
    } else if (cmd == "e2e") {
        GraphSetup setup;
        setup.dir = dir;
        setup.src.nFrames = nFrames;
        setup.nRssEvery = argc > 4 ? atol(argv[4]) : 0;
        setup.nRamTierMB = nRamTierMB;
        rc = RunGraph(setup);
    } else if (cmd == "live" && argc >= 7) {
        GraphSetup setup;
        setup.dir = dir;
        setup.src.nFrames = nFrames;
        setup.src.dFps = atof(argv[4]);
        setup.dSinkFps = atof(argv[5]);
        setup.src.nDeadlineMs = atol(argv[6]);
        setup.nRamTierMB = nRamTierMB;
        rc = RunGraph(setup);
    } else if (cmd == "receive") {
        GraphSetup setup;
        setup.dir = dir;
        setup.src.nFrames = nFrames;
        setup.src.bTimecode = true;
        setup.src.bCycles = true;
        setup.bSample = false;
        setup.bReceiveCost = true;
        setup.nRamTierMB = nRamTierMB;
        rc = RunGraph(setup);
    } else if (cmd == "realtime") {
        GraphSetup setup;
        setup.dir = dir;
        setup.src.nFrames = nFrames;
        setup.src.dFps = 30000.0 / 1001.0;
        // A real tape's blocks, so that the processor share is the one a tape costs (the
        // body's random bytes read as a new recording or damage at nearly every frame,
        // and the events those post go through the wineserver).
        setup.src.bDvSections = true;
        setup.bBuffer = !(argc > 4 && strcmp(argv[4], "direct") == 0);
        setup.bSample = false;
        setup.bLatency = true;
        setup.nRamTierMB = nRamTierMB;
        rc = RunGraph(setup);
    } else {
        fprintf(stderr, "zvbench: unknown command %s\n", cmd.c_str());
    }
    fflush(stdout);
    CoUninitialize();
    return rc;
}

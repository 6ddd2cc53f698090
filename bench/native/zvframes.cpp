// Native (Linux) frame tool for the peer runs: writes benchmark frames to stdout and
// checks them frame for frame on stdin, so a peer program sits between the two exactly
// as the filter sits between the benchmark's source and sink.
//
//   zvframes gen N             N frames to stdout
//   zvframes relay             stdin to stdout with splice: the harness with no peer
//   zvframes verify N          reads stdin to its end; prints one line of key=value
//
// verify reports frames (whole, correct, in order), bad (wrong content or index), the
// seconds from its first byte to the last frame, and MB/s (10^6 bytes) over that span.
//
// The tool must be faster than the peers it carries, or a peer's figure is the tool's.
// So gen hands whole batches of frames to a pipe with vmsplice (the pipe refers to the
// generator's pages, no copy) and verify reads many frames per call and checks them
// where they landed; each side then costs less than the one copy in and one copy out
// that any peer reading and writing a pipe makes. gen | relay | verify is the harness's
// own ceiling: the same two pipes as a peer run, with a middle that moves the pages on
// and copies nothing.
#include "../frame_pattern.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr size_t kFrameBytes = zvbench::kFrameBytes;

// Frames per vmsplice or write call, and per read call of verify: 960000 bytes, just
// under the 1 MiB pipe.
constexpr long kBatchFrames = 8;
constexpr size_t kBatchBytes = kBatchFrames * kFrameBytes;

// Batches in the generator's ring. A batch given to a pipe with vmsplice stays in use
// until a reader has copied it out; the pipe holds at most 1 MiB, and the relay moves
// pages into one more such pipe, so a batch is refilled only after 32 more (30 MB) have
// gone in. A peer that kept the pages longer (moving them on with splice into a larger
// buffer) could see them change: the verifier would count those frames bad, never good.
constexpr long kRingBatches = 32;

double Now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Gives cb bytes to fd: with vmsplice while *useSplice (cleared, and the rest written,
// when fd is no pipe), else with write.
bool GiveAll(int fd, const unsigned char *p, size_t cb, bool *useSplice)
{
    while (cb > 0) {
        ssize_t n;
        if (*useSplice) {
            iovec iov = {const_cast<unsigned char *>(p), cb};
            n = vmsplice(fd, &iov, 1, 0);
            if (n < 0 && (errno == EBADF || errno == EINVAL)) {
                *useSplice = false;
                continue;
            }
        } else {
            n = write(fd, p, cb);
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        cb -= static_cast<size_t>(n);
    }
    return true;
}

// A larger pipe (1 MiB, the usual unprivileged maximum) so the pipe itself is not what
// limits a peer; ignored where the descriptor is no pipe.
void GrowPipe(int fd)
{
#ifdef F_SETPIPE_SZ
    fcntl(fd, F_SETPIPE_SZ, 1 << 20);
#endif
}

// Page-aligned, so vmsplice hands the pipe whole pages.
unsigned char *AllocPages(size_t cb)
{
    void *p = nullptr;
    if (posix_memalign(&p, 4096, cb) != 0)
        return nullptr;
    return static_cast<unsigned char *>(p);
}

int Gen(long n)
{
    GrowPipe(1);
    unsigned char *ring = AllocPages(kRingBatches * kBatchBytes);
    if (!ring) {
        fprintf(stderr, "zvframes gen: out of memory\n");
        return 1;
    }
    bool useSplice = true;
    long batch = 0;
    for (long k = 0; k < n; ++batch) {
        unsigned char *p = ring + (batch % kRingBatches) * kBatchBytes;
        const long m = n - k < kBatchFrames ? n - k : kBatchFrames;
        for (long j = 0; j < m; ++j)
            zvbench::FillFrame(p + j * kFrameBytes, static_cast<uint32_t>(k + j));
        if (!GiveAll(1, p, m * kFrameBytes, &useSplice)) {
            fprintf(stderr, "zvframes gen: write failed at frame %ld: %s\n", k, strerror(errno));
            return 1;
        }
        k += m;
    }
    return 0;
}

// Moves stdin to stdout with splice (no copy through user memory); with read and
// write where either side is no pipe.
int Relay()
{
    GrowPipe(0);
    GrowPipe(1);
    bool useSplice = true;
    static unsigned char buf[kBatchBytes];
    for (;;) {
        ssize_t n;
        if (useSplice) {
            n = splice(0, nullptr, 1, nullptr, kBatchBytes, SPLICE_F_MOVE | SPLICE_F_MORE);
            if (n < 0 && errno == EINVAL) {
                useSplice = false;
                continue;
            }
        } else {
            n = read(0, buf, sizeof buf);
            if (n > 0) {
                bool noSplice = false;
                if (!GiveAll(1, buf, static_cast<size_t>(n), &noSplice))
                    n = -1;
            }
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fprintf(stderr, "zvframes relay: %s\n", strerror(errno));
            return 1;
        }
        if (n == 0)
            return 0;
    }
}

int Verify(long n)
{
    GrowPipe(0);
    // One batch, plus room for the part of a frame that a read leaves over.
    unsigned char *buf = AllocPages(kBatchBytes + kFrameBytes);
    if (!buf) {
        fprintf(stderr, "zvframes verify: out of memory\n");
        return 1;
    }
    long good = 0, bad = 0, partial = 0, k = 0;
    size_t have = 0; // bytes in buf, less than one frame between reads
    double tFirst = 0, tLast = 0;
    for (bool first = true;;) {
        const ssize_t got = read(0, buf + have, kBatchBytes + kFrameBytes - have);
        if (got < 0 && errno == EINTR)
            continue;
        if (first) {
            tFirst = Now();
            first = false;
        }
        if (got <= 0)
            break;
        have += static_cast<size_t>(got);
        size_t off = 0;
        for (; have - off >= kFrameBytes; off += kFrameBytes, ++k) {
            if (zvbench::CheckFrame(buf + off, static_cast<uint32_t>(k)))
                ++good;
            else
                ++bad;
        }
        if (off > 0) {
            memmove(buf, buf + off, have - off);
            have -= off;
            tLast = Now();
        }
    }
    if (have > 0)
        partial = 1;
    const double s = tLast > tFirst ? tLast - tFirst : 0;
    const double mb = static_cast<double>(good) * kFrameBytes / 1e6;
    printf("frames=%ld bad=%ld partial=%ld expected=%ld seconds=%.4f fps=%.1f mbps=%.1f\n", good, bad,
           partial, n, s, s > 0 ? good / s : 0.0, s > 0 ? mb / s : 0.0);
    return (good == n && bad == 0 && partial == 0) ? 0 : 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "gen") == 0)
        return Gen(atol(argv[2]));
    if (argc == 2 && strcmp(argv[1], "relay") == 0)
        return Relay();
    if (argc == 3 && strcmp(argv[1], "verify") == 0)
        return Verify(atol(argv[2]));
    fprintf(stderr, "usage: zvframes gen N | zvframes relay | zvframes verify N\n");
    return 1;
}

// Native (Linux) frame tool for the peer runs: writes benchmark frames to stdout and
// checks them frame for frame on stdin, so a peer program sits between the two exactly
// as the filter sits between the benchmark's source and sink.
//
//   zvframes gen N             N frames to stdout
//   zvframes verify N          reads stdin to its end; prints one line of key=value
//
// verify reports frames (whole, correct, in order), bad (wrong content or index), the
// seconds from its first byte to the last frame, and MB/s (10^6 bytes) over that span.
#include "../frame_pattern.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace {

double Now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

bool WriteAll(int fd, const unsigned char *p, size_t cb)
{
    while (cb > 0) {
        const ssize_t n = write(fd, p, cb);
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

// Bytes read (less than cb only at the end of the input).
size_t ReadAll(int fd, unsigned char *p, size_t cb)
{
    size_t got = 0;
    while (got < cb) {
        const ssize_t n = read(fd, p + got, cb - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return got;
}

// A larger pipe (1 MiB, the usual unprivileged maximum) so the pipe itself is not what
// limits a peer; ignored where the descriptor is no pipe.
void GrowPipe(int fd)
{
#ifdef F_SETPIPE_SZ
    fcntl(fd, F_SETPIPE_SZ, 1 << 20);
#endif
}

int Gen(long n)
{
    GrowPipe(1);
    static unsigned char frame[zvbench::kFrameBytes];
    for (long k = 0; k < n; ++k) {
        zvbench::FillFrame(frame, static_cast<uint32_t>(k));
        if (!WriteAll(1, frame, sizeof frame)) {
            fprintf(stderr, "zvframes gen: write failed at frame %ld: %s\n", k, strerror(errno));
            return 1;
        }
    }
    return 0;
}

int Verify(long n)
{
    GrowPipe(0);
    static unsigned char frame[zvbench::kFrameBytes];
    long good = 0, bad = 0, partial = 0;
    double tFirst = 0, tLast = 0;
    for (long k = 0;; ++k) {
        const size_t got = ReadAll(0, frame, sizeof frame);
        if (k == 0)
            tFirst = Now();
        if (got == 0)
            break;
        if (got < sizeof frame) {
            partial = 1;
            break;
        }
        if (zvbench::CheckFrame(frame, static_cast<uint32_t>(k)))
            ++good;
        else
            ++bad;
        tLast = Now();
    }
    const double s = tLast > tFirst ? tLast - tFirst : 0;
    const double mb = static_cast<double>(good) * zvbench::kFrameBytes / 1e6;
    printf("frames=%ld bad=%ld partial=%ld expected=%ld seconds=%.4f fps=%.1f mbps=%.1f\n", good, bad,
           partial, n, s, s > 0 ? good / s : 0.0, s > 0 ? mb / s : 0.0);
    return (good == n && bad == 0 && partial == 0) ? 0 : 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "gen") == 0)
        return Gen(atol(argv[2]));
    if (argc == 3 && strcmp(argv[1], "verify") == 0)
        return Verify(atol(argv[2]));
    fprintf(stderr, "usage: zvframes gen N | zvframes verify N\n");
    return 1;
}

// ZvCopyFrame: the copy of a whole frame on the buffer's paths (Receive into the double
// buffer or the RAM tier, the writer into the tier, the output side into a sample).
//
// The C runtime's memcpy under Wine (msvcrt) was measured at some 17 us for a 120000-byte
// frame whose destination another core had just read, the RAM tier's usual case (a slot
// the output side has just copied out is the next one filled), against about 3 us for
// the processor's own string move (rep movsb, fast on every processor with ERMSB) on the
// same memory; so the frames are moved with it on x86 and x86-64, and with memcpy
// elsewhere.
#pragma once

#include <cstddef>
#include <cstring>

inline void ZvCopyFrame(void *pDst, const void *pSrc, size_t cb)
{
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    asm volatile("rep movsb" : "+D"(pDst), "+S"(pSrc), "+c"(cb) : : "memory");
#else
    memcpy(pDst, pSrc, cb);
#endif
}

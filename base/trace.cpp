#include "base/trace.h"

#include <windows.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

// Written by tests before the threads they watch start, read by every tracing thread.
std::atomic<zv::TraceSink> g_pfnSink{nullptr};
std::atomic<void *> g_pSinkContext{nullptr};

} // namespace

void zv::SetTraceSink(TraceSink sink, void *context)
{
    g_pSinkContext.store(context, std::memory_order_relaxed);
    g_pfnSink.store(sink, std::memory_order_release);
}

void ZvTrace(const char *format, ...)
{
    zv::TraceSink sink = g_pfnSink.load(std::memory_order_acquire);
#ifndef ZV_TRACE_DEBUGGER
    if (!sink)
        return; // nowhere to write: skip the formatting too
#endif
    char line[256];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
#ifdef ZV_TRACE_DEBUGGER
    OutputDebugStringA(line);
#endif
    if (sink)
        sink(line, g_pSinkContext.load(std::memory_order_relaxed));
}

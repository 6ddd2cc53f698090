// Trace lines of the filter and the base classes.
//
// ZvTrace formats into a 256-byte buffer. The shipped build writes the line nowhere;
// the ZV_TRACE_DEBUGGER build option sends it to OutputDebugStringA, and tests may
// install a sink to read the lines. ZvTraceSilent is the second entry, used for the
// lines that never go anywhere; it does nothing at all.
#pragma once

namespace zv {

using TraceSink = void (*)(const char *line, void *context);

// Installs (or, with nullptr, removes) the sink that receives every formatted line.
// Install it before the threads to be watched start. The sink runs on the tracing
// thread, possibly under the filter's locks: it must be cheap and must not call back.
void SetTraceSink(TraceSink sink, void *context);

} // namespace zv

void ZvTrace(const char *format, ...) __attribute__((format(printf, 1, 2)));
inline void ZvTraceSilent(const char *, ...) {}

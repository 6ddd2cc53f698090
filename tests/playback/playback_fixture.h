// Shared pieces of the playback tests: spill files made the way the spill writer makes
// them, fed straight into the filter's queue of a graph built by tests/support.
#pragma once

#include "base/com_object.h"
#include "base/comptr.h"
#include "filter/zvdvbuffer.h"
#include "playback/output_pin.h"
#include "tests/support/filter_graph.h"
#include "tests/support/graph_util.h"
#include "tests/support/test_filters.h"
#include "tests/support/test_util.h"

#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace pbtest {

constexpr REFERENCE_TIME kFrame60 = 333667; // 100 ns units
constexpr REFERENCE_TIME kFrame50 = 400000;

// The filter in a graph is built as in every suite that builds one.
using zvtest::CreateFilter;
using zvtest::CreateFilterThroughCom;
using zvtest::Downstream;
using zvtest::Filter;
using zvtest::Frame;
using zvtest::FrameCollector;
using zvtest::Graph;
using zvtest::GraphOptions;
using zvtest::kSmallFrame;

// ---- Spill files ----

// The temp directory, bounded waits and notification window are the ones every suite
// uses. Spill files of a test made by the filter come out as <dir>\spill(N) for the
// base path SpillBase(dir).
using zvtest::CallWithin;
using zvtest::CallWithinOrExit;
using zvtest::NotifyWindow;
using zvtest::ScopedHostSetting;
using zvtest::TempDir;
using zvtest::WaitUntil;
inline std::wstring SpillBase(const TempDir &dir)
{
    return dir.File(L"spill.dat");
}

// Creates a spill file as the writer does (read/write, no sharing, delete-on-close,
// temporary), writes nFrames pattern frames of cbFrame bytes numbered from firstIndex and
// cbTail bytes of the next frame, and returns the open handle with the file position
// at the end, as the writer leaves it. INVALID_HANDLE_VALUE on failure.
HANDLE MakeSpillFile(const std::wstring &path, int firstIndex, int nFrames, LONG cbFrame, LONG cbTail = 0);
bool FileExists(const std::wstring &path);

} // namespace pbtest

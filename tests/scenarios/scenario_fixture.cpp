/*
 * Drives a capture graph under time limits and turns its results into plain lists that tests can
 * compare. Session builds the graph with its own spill path and notification window; Run, Pause,
 * Stop and Release all go through Timed, which records a test failure on a time-out or a result
 * other than S_OK. One time-out marks the session abandoned, and its later state changes are
 * refused. The free functions collect clip hashes, output frames and queued events.
 */
#include "tests/scenarios/scenario_fixture.h"

#include <algorithm>
#include <cstdio>
#include <memory>

namespace zvscen {

namespace {

// The filter writes its settings back under this executable's key; the key goes at the
// end of the program when it was not there before.
class HostKeyCleanup final : public testing::Environment {
  public:
    void SetUp() override
    {
        HKEY hKey = nullptr;
        m_bExisted = RegOpenKeyExA(HKEY_CURRENT_USER, ScopedHostSetting::KeyPath().c_str(), 0, KEY_READ,
                                   &hKey) == ERROR_SUCCESS;
        if (hKey)
            RegCloseKey(hKey);
    }
    void TearDown() override
    {
        if (!m_bExisted)
            RegDeleteTreeA(HKEY_CURRENT_USER, ScopedHostSetting::KeyPath().c_str());
    }

  private:
    // Starts true so that TearDown deletes nothing unless SetUp has looked and not found the key.
    bool m_bExisted = true;
};

// Registered during static initialization, before the tests run; googletest owns the object and
// deletes it.
const testing::Environment *const g_pHostKeyCleanup = testing::AddGlobalTestEnvironment(new HostKeyCleanup);

} // namespace

Session::~Session()
{
    if (!m_bAbandoned)
        Release();
}

HRESULT Session::Build(dvcap::GraphConfig config)
{
    // These three fields replace whatever the caller put in its config.
    config.spillPath = SpillBase(m_dir);
    config.hNotifyWnd = m_window.Handle();
    config.uNotifyMsg = dvcap::NotifyWindow::kNotifyMsg;
    const char *step = "";
    const HRESULT hr = m_graph.Build(config, &step);
    if (FAILED(hr))
        ADD_FAILURE() << "building the graph failed at \"" << step << "\": 0x" << std::hex << hr;
    return hr;
}

bool Session::Timed(const char *pszWhat, DWORD timeoutMs, std::function<HRESULT()> f)
{
    if (m_bAbandoned)
        return false;
    // Shared with the call, which may still write its result after a time-out has ended this
    // function; a local variable would be gone by then.
    auto result = std::make_shared<HRESULT>(E_PENDING);
    const ULONGLONG t0 = GetTickCount64();
    if (!CallWithin(timeoutMs, [f, result] { *result = f(); })) {
        ADD_FAILURE() << pszWhat << " did not return within " << timeoutMs << " ms; the graph is left behind";
        m_bAbandoned = true;
        m_graph.Abandon();
        return false;
    }
    // Success codes such as S_FALSE count as failures too, so a state change still under way does
    // not pass.
    if (*result != S_OK) {
        ADD_FAILURE() << pszWhat << " returned 0x" << std::hex << *result << " after " << std::dec
                      << GetTickCount64() - t0 << " ms";
        return false;
    }
    return true;
}

bool Session::Run(DWORD timeoutMs)
{
    dvcap::CaptureGraph *g = &m_graph;
    // The graph's own wait gets half the limit, 7500 of 15000 ms, so its error code can arrive
    // before the outer limit abandons the session.
    return Timed("IMediaControl::Run", timeoutMs, [g, timeoutMs] { return g->Run(timeoutMs / 2); });
}

bool Session::Pause(DWORD timeoutMs)
{
    dvcap::CaptureGraph *g = &m_graph;
    return Timed("IMediaControl::Pause", timeoutMs, [g, timeoutMs] { return g->Pause(timeoutMs / 2); });
}

bool Session::Stop(DWORD timeoutMs)
{
    IMediaControl *pControl = m_graph.Control();
    if (!pControl)
        return false;
    // This reference belongs to the lambda, which drops it after Stop returns, even when that is
    // after the time-out.
    pControl->AddRef();
    const bool bOk = Timed("IMediaControl::Stop", timeoutMs, [pControl] {
        const HRESULT hr = pControl->Stop();
        pControl->Release();
        return hr;
    });
    return bOk;
}

void Session::Release(DWORD timeoutMs)
{
    if (m_bAbandoned || !m_graph.Graph())
        return;
    if (!Stop(timeoutMs))
        return;
    dvcap::CaptureGraph *g = &m_graph;
    Timed("releasing the graph", timeoutMs, [g] {
        g->Release();
        return S_OK;
    });
}

std::vector<std::uint64_t> ClipHashes(bool bPal, LONG n, LONG nStartTimecode)
{
    dvcap::TapeIndex tape;
    EXPECT_EQ(tape.LoadClip(bPal, n, nStartTimecode), S_OK);
    EXPECT_EQ(tape.ComputeHashes(n), S_OK);
    return tape.Hashes();
}

OutputLists OutputOf(const dvcap::CaptureGraph &g)
{
    OutputLists out;
    for (const dvcap::OutputFrame &f : g.OutputFrames()) {
        out.hashes.push_back(f.hash);
        out.starts.push_back(f.rtStart);
    }
    return out;
}

std::vector<GraphEventSeen> DrainEvents(const dvcap::CaptureGraph &g)
{
    std::vector<GraphEventSeen> seen;
    zv::ComPtr<IMediaEvent> events;
    if (!g.Graph() || FAILED(g.Graph()->QueryInterface(IID_IMediaEvent, events.AssignVoid())))
        return seen;
    long code;
    LONG_PTR p1, p2;
    // With a zero wait GetEvent fails once the queue is empty, which ends the loop; events taken
    // here are not seen by a later call.
    while (events->GetEvent(&code, &p1, &p2, 0) == S_OK) {
        seen.push_back({code, p1, p2});
        // Frees what the parameters may point to, so callers may compare the stored values but not
        // follow them as pointers.
        events->FreeEventParams(code, p1, p2);
    }
    return seen;
}

dvcap::CaptureOptions RunOptions(const TempDir &dir)
{
    dvcap::CaptureOptions o;
    o.bNoOutput = true;
    o.spillPath = SpillBase(dir);
    o.bQuiet = true;
    // The described spill path, which these scenarios are about: no RAM tier (dvcap's own
    // default has one; the tier's scenarios are ram_tier_test.cpp and dvcap_ram_test.sh).
    o.nRamTierMB = 0;
    return o;
}

std::string Describe(const dvcap::CaptureOptions &o, const dvcap::CaptureReport &r)
{
    return dvcap::FormatSummary(o, r);
}

} // namespace zvscen

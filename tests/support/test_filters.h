// Test filters built on the project's base classes, for graph tests and the test COM
// module: a configurable push source (TestSource) and a recording sink (TestSink).
//
// Library zvtestfilters: links zvbase only (no gtest), so a COM module can link it.
// Every object is a COM object: create it with Create() (one reference held by the
// caller) or through the factory functions CreateTestSourceInstance /
// CreateTestSinkInstance that a CFactoryTemplate table can name.
#pragma once

#include "base/filter.h"
#include "base/mediatype.h"
#include "base/pins.h"
#include "base/source.h"

#include <strmif.h>

#include <atomic>
#include <string>
#include <vector>

namespace zvtest {

// {6E1A0C51-4C39-4B5E-9A57-2D0F3B6C1A01}
extern const CLSID CLSID_ZVTestSource;
// {6E1A0C51-4C39-4B5E-9A57-2D0F3B6C1A02}
extern const CLSID CLSID_ZVTestSink;

// ---------------------------------------------------------------------------------------
// Frame content. Bytes 0..3 hold the frame index (little-endian), byte i >= 4 holds
// (index * 7 + i) & 0xFF, so both the order and the integrity of a frame can be checked.
BYTE PatternByte(int frameIndex, size_t offset);
void FillPattern(BYTE *p, size_t cb, int frameIndex);
// Frame index stored in the first 4 bytes (-1 when cb < 4).
int FrameIndexOf(const BYTE *p, size_t cb);
// True when all cb bytes match the pattern of frameIndex.
bool CheckPattern(const BYTE *p, size_t cb, int frameIndex);
// Writes a DV time code pack for a packed timecode ((h*100+m)*100+s)*100+f at byte 86,
// the first pack of the first subcode block, where the filter looks first (the
// pattern's bytes there are replaced). Needs cb > 90.
void WriteTimecodePack(BYTE *p, size_t cb, int nPacked);

// The DV type used by default: MEDIATYPE_Interleaved / MEDIASUBTYPE_dvsd / FORMAT_DvInfo
// with a 32-byte NTSC DVINFO block, fixed-size samples of cbSample bytes.
CMediaType MakeDvType(LONG cbSample = 120000);
// A type with the given GUIDs, no format block, fixed-size samples of cbSample bytes.
CMediaType MakeType(const GUID &major, const GUID &sub, const GUID &format, LONG cbSample);

// ---------------------------------------------------------------------------------------
// TestSource: one output pin "Output" (a CSourceStream) that delivers nSamples samples
// of cbSample bytes in mt, then EndOfStream.

struct TestSourceConfig {
    CMediaType mt = MakeDvType(120000); // the one type offered (and accepted)
    LONG cbSample = 120000;             // bytes filled per sample (<= the buffer size)
    int nSamples = 10;                  // samples before EndOfStream; < 0: endless
    bool bTimestamps = true;            // sample k gets [k*rtDuration, (k+1)*rtDuration)
    REFERENCE_TIME rtDuration = 333667; // 100 ns units
    DWORD dwPacingMs = 0;               // sleep before each sample after the first
    long cBuffers = 4;                  // allocator buffers asked for
    int nFailAt = -1;                   // FillBuffer fails with hrFail at this index
    HRESULT hrFail = E_FAIL;
    bool bFailOnThreadCreate = false;  // OnThreadCreate fails (activation fails)
    HRESULT hrDecideBufferSize = S_OK; // a failure here makes the allocator negotiation fail
    // Sample k < nTimecodes carries the packed timecode pnTimecodes[k] (none for -1);
    // the array stays the caller's and must outlive the activation.
    const int *pnTimecodes = nullptr;
    int nTimecodes = 0;
};

class TestSourceStream;

class TestSource : public CSource {
  public:
    // A new source with one reference held by the caller.
    static HRESULT Create(const TestSourceConfig &cfg, TestSource **ppSource);
    // For a CFactoryTemplate: the default configuration.
    static CUnknown *CALLBACK CreateInstance(LPUNKNOWN pUnk, HRESULT *phr);

    // The configuration applies from the next activation (change it while stopped).
    void SetConfig(const TestSourceConfig &cfg);
    TestSourceConfig Config();

    IPin *OutputPin(); // no reference added
    TestSourceStream *Stream() { return m_pStream; }

    // Counters of the current or last activation (reset at each activation).
    int SamplesDelivered() const { return m_nDelivered.load(); }
    HRESULT LastDeliverResult() const { return m_hrLastDeliver.load(); }
    int EndOfStreamsSent() const { return m_nEosSent.load(); }
    // Counters over the filter's life.
    int ThreadsCreated() const { return m_nThreadCreates.load(); }
    int ThreadsDestroyed() const { return m_nThreadDestroys.load(); }
    int DeliveryLoopsEntered() const { return m_nLoops.load(); }
    // Waits (bounded) until the worker has delivered at least n samples of this activation.
    bool WaitForDelivered(int n, DWORD dwTimeoutMs);

  protected:
    ZV_CREATE_WITH_REFERENCE_FRIEND
    TestSource(LPUNKNOWN pUnk, HRESULT *phr);
    ~TestSource() override;

  private:
    friend class TestSourceStream;
    CCritSec m_csConfig{"test source config"}; // guards m_cfg
    TestSourceConfig m_cfg;
    TestSourceStream *m_pStream = nullptr; // owned through the CSource pin array
    std::atomic<int> m_nDelivered{0};
    std::atomic<HRESULT> m_hrLastDeliver{S_OK};
    std::atomic<int> m_nEosSent{0};
    std::atomic<int> m_nThreadCreates{0};
    std::atomic<int> m_nThreadDestroys{0};
    std::atomic<int> m_nLoops{0};
};

// ---------------------------------------------------------------------------------------
// TestSink: one input pin "Input" that records what it receives. The records cover the
// current or last activation: they are cleared when the sink leaves Stopped.

struct ReceivedSample {
    long cbActual = 0;         // GetActualDataLength
    long cbSize = 0;           // GetSize
    HRESULT hrTime = E_FAIL;   // GetTime result
    REFERENCE_TIME tStart = 0; // valid when hrTime succeeded
    REFERENCE_TIME tStop = 0;
    int frameIndex = -1;                // FrameIndexOf the data
    bool bPatternOk = false;            // CheckPattern over cbActual bytes for frameIndex
    BYTE first[16] = {};                // the first bytes (up to 16)
    DWORD dwThreadId = 0;               // the thread that called Receive
    FILTER_STATE state = State_Stopped; // the filter's state at Receive
};

// What the samples of the sink's own allocator do wrong (TestSinkConfig::sampleFault).
enum class SampleFault
{
    None,         // the sink offers no allocator of its own, as Wine's sinks
    Sound,        // the sink offers its own allocator, whose samples work
    PointerFails, // GetPointer fails with E_UNEXPECTED and gives a null pointer
    NullPointer,  // GetPointer returns S_OK with a null pointer
    LengthFails,  // SetActualDataLength fails with VFW_E_BUFFER_OVERFLOW
};

// The calls of TestSinkConfig::dwPeerQueries.
constexpr DWORD kQueryAccept = 1;
constexpr DWORD kQueryEnumTypes = 2;
constexpr DWORD kQueryConnectionType = 4;

struct TestSinkConfig {
    // Accepted type: every non-null GUID must match. All null: any type.
    GUID major = GUID_NULL;
    GUID sub = GUID_NULL;
    GUID format = GUID_NULL;
    // Types offered by the pin's EnumMediaTypes (none by default, as Wine's sinks).
    std::vector<CMediaType> offered;
    // Receive blocks (before recording) on every sample from index nBlockAt on until
    // Unblock(); with bReleaseBlockOnStop a Stop (or BeginFlush) also releases it.
    int nBlockAt = -1;
    bool bReleaseBlockOnStop = true;
    // Receive returns hrRefuse for the sample at index nRefuseAt and all after it.
    int nRefuseAt = -1;
    HRESULT hrRefuse = S_FALSE;
    // CompleteConnect's result (a failure refuses the connection after the type was accepted).
    HRESULT hrCompleteConnect = S_OK;
    // With any value but None, GetAllocator offers an allocator of the sink's own; from
    // the nFaultAt-th sample it hands out after each Commit (counting from 0), every
    // sample has the fault.
    SampleFault sampleFault = SampleFault::None;
    int nFaultAt = 0;
    // Every Receive first asks the connected output pin, nPeerQueryRounds times over,
    // the calls named in dwPeerQueries (kQuery* bits): QueryAccept of the connection
    // type, EnumMediaTypes (and every type it gives), ConnectionMediaType; as a
    // downstream filter checking formats while streaming does. Like the Sample
    // Grabber's callback, this comes before any state check, so it also happens while
    // the sink is being stopped.
    int nPeerQueryRounds = 0;
    DWORD dwPeerQueries = kQueryAccept | kQueryEnumTypes | kQueryConnectionType;
    // Pause from Stopped fails with this (the sink stays stopped), as a sink whose file
    // cannot be opened does.
    HRESULT hrPause = S_OK;
    // Run fails with this (the sink stays paused).
    HRESULT hrRun = S_OK;
    // Acts as a renderer: exposes IAMFilterMiscFlags (AM_FILTER_MISC_FLAGS_IS_RENDERER)
    // and sends EC_COMPLETE on EndOfStream while running (or at Run after it).
    bool bRenderer = true;
};

class TestSinkPin;

class TestSink : public CBaseFilter, public IAMFilterMiscFlags {
  public:
    static HRESULT Create(const TestSinkConfig &cfg, TestSink **ppSink);
    static CUnknown *CALLBACK CreateInstance(LPUNKNOWN pUnk, HRESULT *phr);

    void SetConfig(const TestSinkConfig &cfg); // while stopped and unconnected
    TestSinkConfig Config();

    IPin *InputPin(); // no reference added
    TestSinkPin *Pin() { return m_pPin; }

    // Records (copies, under the sink's own lock).
    std::vector<ReceivedSample> Samples();
    int SampleCount();
    int EndOfStreamCount() const { return m_nEos.load(); }
    int BeginFlushCount() const { return m_nBeginFlush.load(); }
    int EndFlushCount() const { return m_nEndFlush.load(); }
    int CompleteEventsSent() const { return m_nCompleteSent.load(); }
    // Samples recorded over the sink's whole life (never cleared).
    int TotalReceived() const { return m_nTotal.load(); }
    // BreakConnect calls on the input pin over the sink's life.
    int BreakConnectCount() const { return m_nBreakConnect.load(); }
    // Rounds of nPeerQueryRounds asked over the sink's life, and those in which one of
    // the three calls did not answer S_OK (or enumerated no type).
    int PeerQueries() const { return m_nPeerQueries.load(); }
    int PeerQueryFailures() const { return m_nPeerQueryFailures.load(); }
    void ClearRecords();

    // Bounded waits; false on timeout.
    bool WaitForSamples(int n, DWORD dwTimeoutMs);
    bool WaitForEndOfStream(DWORD dwTimeoutMs);
    // True once a Receive is blocked (see TestSinkConfig::nBlockAt).
    bool WaitUntilBlocked(DWORD dwTimeoutMs);
    bool IsBlocked() const { return m_bBlocked.load(); }
    // Releases the blocked Receive and every later one (until SetConfig).
    void Unblock();

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

    int GetPinCount() override { return 1; }
    CBasePin *GetPin(int n) override;

    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override;
    STDMETHODIMP Run(REFERENCE_TIME tStart) override;

    // IAMFilterMiscFlags (answered only when configured as a renderer)
    STDMETHODIMP_(ULONG) GetMiscFlags() override;

  protected:
    ZV_CREATE_WITH_REFERENCE_FRIEND
    TestSink(LPUNKNOWN pUnk, HRESULT *phr);
    ~TestSink() override;

  private:
    friend class TestSinkPin;
    void OnEndOfStream();

    CCritSec m_csFilter{"test sink filter"};  // the filter lock
    CCritSec m_csRecord{"test sink records"}; // guards m_cfg reads on the streaming thread and m_samples
    TestSinkConfig m_cfg;
    std::vector<ReceivedSample> m_samples;
    int m_nReceiveCalls = 0;         // guarded by m_csRecord
    TestSinkPin *m_pPin = nullptr;   // owned
    HANDLE m_hSampleEvent = nullptr; // auto reset: a sample or EOS was recorded
    HANDLE m_hUnblock = nullptr;     // manual reset: blocked Receives may go on
    HANDLE m_hStopping = nullptr;    // manual reset: set by Stop/BeginFlush, reset by Pause/EndFlush
    std::atomic<bool> m_bBlocked{false};
    std::atomic<int> m_nEos{0};
    std::atomic<int> m_nBeginFlush{0};
    std::atomic<int> m_nEndFlush{0};
    std::atomic<int> m_nCompleteSent{0};
    std::atomic<int> m_nTotal{0};
    std::atomic<int> m_nBreakConnect{0};
    std::atomic<int> m_nPeerQueries{0};
    std::atomic<int> m_nPeerQueryFailures{0};
    std::atomic<bool> m_bEosPending{false}; // EOS arrived before Run: EC_COMPLETE at Run
};

} // namespace zvtest

// CMemAllocator and CMediaSample: the same rules as the platform's memory allocator,
// checked side by side with Wine's CLSID_MemoryAllocator, plus what only ours promises
// (aligned buffers, refusing foreign samples) and a producer/consumer run across threads.
#include "base/allocator.h"
#include "base/comptr.h"

#include <gtest/gtest.h>

#include <uuids.h>
#include <vfwmsgs.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

using zv::ComPtr;

namespace {

enum class Kind
{
    Ours,
    Platform
};

ComPtr<IMemAllocator> MakeAllocator(Kind kind)
{
    ComPtr<IMemAllocator> a;
    if (kind == Kind::Ours) {
        auto *p = new CMemAllocator();
        EXPECT_EQ(S_OK, p->NonDelegatingQueryInterface(IID_IMemAllocator, a.AssignVoid()));
    } else {
        EXPECT_EQ(S_OK, CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IMemAllocator, a.AssignVoid()));
    }
    return a;
}

HRESULT Configure(IMemAllocator *a, LONG cBuffers, LONG cbBuffer, LONG cbAlign = 1, LONG cbPrefix = 0)
{
    ALLOCATOR_PROPERTIES want = {cBuffers, cbBuffer, cbAlign, cbPrefix}, got = {};
    return a->SetProperties(&want, &got);
}

class AllocatorRules : public testing::TestWithParam<Kind> {
  protected:
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
    void TearDown() override { CoUninitialize(); }
};

} // namespace

TEST_P(AllocatorRules, PropertiesAndCommit)
{
    const struct {
        const char *label;
        ALLOCATOR_PROPERTIES request;
        HRESULT hrSet;
        HRESULT hrCommit;
    } rows[] = {
        {"alignment 0", {2, 100, 0, 0}, VFW_E_BADALIGN, VFW_E_BADALIGN},
        {"no buffers", {0, 100, 1, 0}, S_OK, VFW_E_BUFFER_NOTSET},
        {"no size", {2, 0, 1, 0}, S_OK, VFW_E_SIZENOTSET},
        {"alignment 3", {2, 100, 3, 0}, S_OK, VFW_E_BADALIGN},
        {"taken as asked, no rounding", {3, 1001, 16, 8}, S_OK, S_OK},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        ComPtr<IMemAllocator> a = MakeAllocator(GetParam());
        ALLOCATOR_PROPERTIES fresh = {-1, -1, -1, -1};
        ASSERT_EQ(S_OK, a->GetProperties(&fresh));
        EXPECT_EQ(0, fresh.cBuffers + fresh.cbBuffer + fresh.cbAlign + fresh.cbPrefix);
        EXPECT_EQ(VFW_E_BADALIGN, a->Commit()) << "before SetProperties";
        ALLOCATOR_PROPERTIES req = row.request, got = {};
        EXPECT_EQ(row.hrSet, a->SetProperties(&req, &got));
        if (row.hrSet == S_OK) {
            EXPECT_EQ(0, std::memcmp(&req, &got, sizeof req));
        }
        EXPECT_EQ(row.hrCommit, a->Commit());
        if (row.hrCommit == S_OK) {
            EXPECT_EQ(S_OK, a->Commit()) << "twice";
            EXPECT_EQ(VFW_E_ALREADY_COMMITTED, a->SetProperties(&req, &got));
            EXPECT_EQ(S_OK, a->Decommit());
        }
    }
}

TEST_P(AllocatorRules, GetBufferAcrossCommitAndDecommit)
{
    ComPtr<IMemAllocator> a = MakeAllocator(GetParam());
    ASSERT_EQ(S_OK, Configure(a.Get(), 2, 64));
    ComPtr<IMediaSample> s1, s2, s3;
    EXPECT_EQ(VFW_E_NOT_COMMITTED, a->GetBuffer(&s1, nullptr, nullptr, 0));
    ASSERT_EQ(S_OK, a->Commit());
    ASSERT_EQ(S_OK, a->GetBuffer(&s1, nullptr, nullptr, 0));
    ASSERT_EQ(S_OK, a->GetBuffer(&s2, nullptr, nullptr, 0));
    EXPECT_EQ(VFW_E_TIMEOUT, a->GetBuffer(&s3, nullptr, nullptr, AM_GBF_NOWAIT)) << "every buffer out";
    EXPECT_FALSE(s3);

    // Decommitted with samples out: no more buffers, no new properties, until the last
    // one is back; a Commit meanwhile takes the same buffers back into use.
    ASSERT_EQ(S_OK, a->Decommit());
    EXPECT_EQ(VFW_E_NOT_COMMITTED, a->GetBuffer(&s3, nullptr, nullptr, AM_GBF_NOWAIT));
    EXPECT_EQ(VFW_E_BUFFERS_OUTSTANDING, Configure(a.Get(), 4, 64));
    ASSERT_EQ(S_OK, a->Commit());
    s1.Reset();
    ASSERT_EQ(S_OK, a->GetBuffer(&s3, nullptr, nullptr, AM_GBF_NOWAIT)) << "the released buffer";
    ASSERT_EQ(S_OK, a->Decommit());
    s2.Reset();
    s3.Reset();
    EXPECT_EQ(S_OK, Configure(a.Get(), 4, 64)) << "all back: the memory is gone";
    ASSERT_EQ(S_OK, a->Commit());
    ASSERT_EQ(S_OK, a->GetBuffer(&s1, nullptr, nullptr, 0));
    EXPECT_EQ(64, s1->GetSize());

    // The allocator's last reference goes while a sample is out: the sample's release is
    // safe. Ours keeps the buffer until then (the sample holds the allocator); Wine's
    // frees it with the allocator, so its buffer is not touched here.
    ASSERT_EQ(S_OK, a->Decommit());
    a.Reset();
    if (GetParam() == Kind::Ours) {
        BYTE *p = nullptr;
        ASSERT_EQ(S_OK, s1->GetPointer(&p));
        std::memset(p, 0x5A, 64);
    }
    s1.Reset();
}

// A GetBuffer that waits for a buffer gets the one released, and a Decommit ends the wait
// with VFW_E_TIMEOUT.
//
// The waiter must be blocked in GetBuffer when the buffer comes back or the allocator is
// decommitted, and neither allocator shows that it is, so the waiter gets a head start.
// One that reaches GetBuffer only after the Decommit is told VFW_E_NOT_COMMITTED (the
// rule for a GetBuffer after Decommit): that round proved nothing and runs again. A late
// waiter in the release round gets the free buffer at once, which is the same result.
TEST_P(AllocatorRules, BlockedGetBuffer)
{
    ComPtr<IMemAllocator> a = MakeAllocator(GetParam());
    ASSERT_EQ(S_OK, Configure(a.Get(), 1, 16));
    ASSERT_EQ(S_OK, a->Commit());
    for (const bool bDecommit : {false, true}) {
        SCOPED_TRACE(bDecommit ? "Decommit" : "release");
        IMediaSample *pHeld = nullptr;
        ASSERT_EQ(S_OK, a->GetBuffer(&pHeld, nullptr, nullptr, 0));
        std::atomic<HRESULT> hr{E_PENDING};
        IMediaSample *pGot = nullptr;
        constexpr int kTries = 10;
        for (int nTry = 1;; ++nTry) {
            hr = E_PENDING;
            std::thread waiter([&] { hr = a->GetBuffer(&pGot, nullptr, nullptr, 0); });
            Sleep(100);
            EXPECT_EQ(E_PENDING, hr.load()) << "GetBuffer waits while every buffer is out";
            if (bDecommit)
                a->Decommit();
            else
                pHeld->Release();
            const DWORD t0 = GetTickCount();
            while (hr.load() == E_PENDING && GetTickCount() - t0 < 5000)
                Sleep(1);
            ASSERT_NE(E_PENDING, hr.load()) << "the wait did not end";
            waiter.join();
            if (!bDecommit || hr.load() != VFW_E_NOT_COMMITTED || nTry == kTries)
                break;
            ASSERT_EQ(S_OK, a->Commit()) << "the waiter came after the Decommit: again";
        }
        if (bDecommit) {
            EXPECT_EQ(VFW_E_TIMEOUT, hr.load()) << "a waiter blocked in GetBuffer at the Decommit";
            EXPECT_EQ(nullptr, pGot);
            pHeld->Release();
        } else {
            EXPECT_EQ(S_OK, hr.load());
            EXPECT_EQ(pHeld, pGot) << "the only buffer";
            pGot->Release();
        }
    }
}

TEST_P(AllocatorRules, SampleProperties)
{
    ComPtr<IMemAllocator> a = MakeAllocator(GetParam());
    ASSERT_EQ(S_OK, Configure(a.Get(), 1, 100));
    ASSERT_EQ(S_OK, a->Commit());
    ComPtr<IMediaSample> s;
    ASSERT_EQ(S_OK, a->GetBuffer(&s, nullptr, nullptr, 0));

    EXPECT_EQ(100, s->GetActualDataLength());
    REFERENCE_TIME t0 = 0, t1 = 0;
    EXPECT_EQ(VFW_E_SAMPLE_TIME_NOT_SET, s->GetTime(&t0, &t1));
    LONGLONG m0 = 0, m1 = 0;
    EXPECT_EQ(VFW_E_MEDIA_TIME_NOT_SET, s->GetMediaTime(&m0, &m1));
    AM_MEDIA_TYPE *pmt = reinterpret_cast<AM_MEDIA_TYPE *>(1);
    EXPECT_EQ(S_FALSE, s->GetMediaType(&pmt));
    EXPECT_EQ(nullptr, pmt);
    EXPECT_EQ(S_FALSE, s->IsSyncPoint());
    EXPECT_EQ(S_FALSE, s->IsDiscontinuity());
    EXPECT_EQ(S_FALSE, s->IsPreroll());

    REFERENCE_TIME start = 333667, stop = 667334;
    ASSERT_EQ(S_OK, s->SetTime(&start, nullptr));
    EXPECT_EQ(VFW_S_NO_STOP_TIME, s->GetTime(&t0, &t1));
    EXPECT_EQ(start, t0);
    EXPECT_EQ(start + 1, t1);
    ASSERT_EQ(S_OK, s->SetTime(&start, &stop));
    EXPECT_EQ(S_OK, s->GetTime(&t0, &t1));
    EXPECT_EQ(stop, t1);
    EXPECT_EQ(VFW_E_BUFFER_OVERFLOW, s->SetActualDataLength(101));
    ASSERT_EQ(S_OK, s->SetActualDataLength(10));
    ASSERT_EQ(S_OK, s->SetSyncPoint(TRUE));
    ASSERT_EQ(S_OK, s->SetDiscontinuity(TRUE));
    AM_MEDIA_TYPE mt = {};
    mt.majortype = MEDIATYPE_Interleaved;
    mt.subtype = MEDIASUBTYPE_dvsd;
    ASSERT_EQ(S_OK, s->SetMediaType(&mt));
    ASSERT_EQ(S_OK, s->GetMediaType(&pmt));
    ASSERT_NE(nullptr, pmt);
    EXPECT_TRUE(pmt->subtype == MEDIASUBTYPE_dvsd);
    CoTaskMemFree(pmt->pbFormat);
    CoTaskMemFree(pmt);
    ComPtr<IMediaSample2> s2;
    EXPECT_EQ(S_OK, s->QueryInterface(IID_IMediaSample2, s2.AssignVoid()));
    s2.Reset();

    // Handed out again: times, flags and type are cleared, the data length is kept.
    s.Reset();
    ASSERT_EQ(S_OK, a->GetBuffer(&s, nullptr, nullptr, 0));
    EXPECT_EQ(10, s->GetActualDataLength());
    EXPECT_EQ(VFW_E_SAMPLE_TIME_NOT_SET, s->GetTime(&t0, &t1));
    EXPECT_EQ(S_FALSE, s->IsSyncPoint());
    EXPECT_EQ(S_FALSE, s->IsDiscontinuity());
    EXPECT_EQ(S_FALSE, s->GetMediaType(&pmt));
    s.Reset();
    a->Decommit();
}

INSTANTIATE_TEST_SUITE_P(Both, AllocatorRules, testing::Values(Kind::Ours, Kind::Platform),
                         [](const testing::TestParamInfo<Kind> &info) {
                             return info.param == Kind::Ours ? std::string("Ours") : std::string("Platform");
                         });

// Ours aligns every buffer's data to cbAlign past its prefix, and the buffers do not
// overlap; the platform's allocator does not align (so this is ours only).
TEST(CMemAllocator, BuffersAreAlignedAndSeparate)
{
    for (const LONG align : {1L, 16L, 4096L}) {
        SCOPED_TRACE(align);
        ComPtr<IMemAllocator> a = MakeAllocator(Kind::Ours);
        ASSERT_EQ(S_OK, Configure(a.Get(), 3, 1001, align, 8));
        ASSERT_EQ(S_OK, a->Commit());
        ComPtr<IMediaSample> s[3];
        BYTE *p[3] = {};
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(S_OK, a->GetBuffer(&s[i], nullptr, nullptr, 0));
            ASSERT_EQ(S_OK, s[i]->GetPointer(&p[i]));
            EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(p[i]) % static_cast<std::uintptr_t>(align));
            std::memset(p[i] - 8, i + 1, 8 + 1001); // prefix and data are ours to write
        }
        for (int i = 0; i < 3; ++i) {
            for (int k = -8; k < 1001; ++k)
                ASSERT_EQ(i + 1, p[i][k]) << "buffer " << i << " overwritten at " << k;
        }
        for (auto &x : s)
            x.Reset();
        a->Decommit();
    }
    // An alignment no page boundary can give is refused at Commit.
    ComPtr<IMemAllocator> a = MakeAllocator(Kind::Ours);
    ASSERT_EQ(S_OK, Configure(a.Get(), 1, 16, 131072));
    EXPECT_EQ(VFW_E_BADALIGN, a->Commit());
}

// ReleaseBuffer takes back only a sample of its own whose last reference has gone.
TEST(CMemAllocator, RefusesSamplesNotItsOwn)
{
    ComPtr<IMemAllocator> a = MakeAllocator(Kind::Ours), b = MakeAllocator(Kind::Ours);
    for (IMemAllocator *x : {a.Get(), b.Get()}) {
        ASSERT_EQ(S_OK, Configure(x, 1, 16));
        ASSERT_EQ(S_OK, x->Commit());
    }
    ComPtr<IMediaSample> sa;
    ASSERT_EQ(S_OK, a->GetBuffer(&sa, nullptr, nullptr, 0));
    EXPECT_EQ(E_INVALIDARG, b->ReleaseBuffer(sa.Get())) << "another allocator's sample";
    EXPECT_EQ(E_INVALIDARG, a->ReleaseBuffer(sa.Get())) << "still held";
    EXPECT_EQ(E_POINTER, a->ReleaseBuffer(nullptr));
    ComPtr<IMediaSample> again;
    EXPECT_EQ(VFW_E_TIMEOUT, a->GetBuffer(&again, nullptr, nullptr, AM_GBF_NOWAIT)) << "not put back";
    sa.Reset();
    EXPECT_EQ(S_OK, a->GetBuffer(&again, nullptr, nullptr, AM_GBF_NOWAIT));
    again.Reset();
    a->Decommit();
    b->Decommit();
}

// A producer fills buffers and hands them to a consumer thread that checks and releases
// them, with fewer buffers than frames in flight: no buffer is handed out twice at once,
// and every frame arrives intact.
TEST(CMemAllocator, ProducerAndConsumerThreads)
{
    constexpr int kFrames = 20000;
    constexpr LONG kSize = 4096;
    ComPtr<IMemAllocator> a = MakeAllocator(Kind::Ours);
    ASSERT_EQ(S_OK, Configure(a.Get(), 3, kSize));
    ASSERT_EQ(S_OK, a->Commit());

    std::mutex m;
    std::condition_variable cv;
    std::deque<IMediaSample *> q;
    std::atomic<int> bad{0};
    std::thread consumer([&] {
        for (int n = 0; n < kFrames; ++n) {
            IMediaSample *s;
            {
                std::unique_lock<std::mutex> lock(m);
                cv.wait(lock, [&] { return !q.empty(); });
                s = q.front();
                q.pop_front();
            }
            BYTE *p = nullptr;
            s->GetPointer(&p);
            int v;
            std::memcpy(&v, p, sizeof v);
            if (v != n || p[kSize - 1] != static_cast<BYTE>(n))
                bad.fetch_add(1);
            std::memset(p, 0xEE, kSize); // a buffer still in use by the producer would show it
            s->Release();
        }
    });
    for (int n = 0; n < kFrames; ++n) {
        IMediaSample *s = nullptr;
        ASSERT_EQ(S_OK, a->GetBuffer(&s, nullptr, nullptr, 0));
        BYTE *p = nullptr;
        s->GetPointer(&p);
        std::memcpy(p, &n, sizeof n);
        p[kSize - 1] = static_cast<BYTE>(n);
        {
            std::lock_guard<std::mutex> lock(m);
            q.push_back(s);
        }
        cv.notify_one();
    }
    consumer.join();
    EXPECT_EQ(0, bad.load());
    EXPECT_EQ(S_OK, a->Decommit());
    EXPECT_EQ(S_OK, Configure(a.Get(), 1, 16)) << "every sample came back";
}

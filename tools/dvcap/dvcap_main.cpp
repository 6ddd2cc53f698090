// dvcap: the capture host. Builds DV source -> ZVDVBuffer -> DV file sink in Wine's
// filter graph manager, steers the buffer through IZVDVBuffer2, shows the backlog while
// it runs, and ends with a summary and a backlog chart. `dvcap --help` lists the options.
#include "capture_run.h"

#include <objbase.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

namespace {

dvcap::CaptureRun *g_pRun = nullptr; // for the console handler; set while a run is on

// Ctrl+C, Ctrl+Break or the console closing: stop capture, let the buffer drain.
BOOL WINAPI ConsoleHandler(DWORD dwCtrlType)
{
    if (dwCtrlType == CTRL_C_EVENT || dwCtrlType == CTRL_BREAK_EVENT || dwCtrlType == CTRL_CLOSE_EVENT) {
        if (dvcap::CaptureRun *p = g_pRun) {
            p->RequestStop();
            return TRUE;
        }
    }
    return FALSE;
}

// The live line on stderr: rewritten in place four times a second on a console, one
// line a second into a pipe or a file.
class ProgressLine final : public dvcap::CaptureObserver {
  public:
    explicit ProgressLine(bool bQuiet)
        : m_bQuiet(bQuiet), m_bConsole(GetFileType(GetStdHandle(STD_ERROR_HANDLE)) == FILE_TYPE_CHAR)
    {
    }

    void OnProgress(const dvcap::Progress &p) override
    {
        if (m_bQuiet || p.dSeconds - m_dLast < (m_bConsole ? 0.25 : 1.0))
            return;
        m_dLast = p.dSeconds;
        const std::string line =
            (m_bConsole ? "\r" : "") + dvcap::FormatProgress(p) + (m_bConsole ? " " : "\n");
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        m_bLineOpen = m_bConsole;
    }

    void OnEvent(double dSeconds, const std::string &what) override
    {
        if (m_bQuiet)
            return;
        EndLine();
        std::fprintf(stderr, "%6.1f s  %s\n", dSeconds, what.c_str());
    }

    void OnNotice(const std::string &line) override
    {
        if (m_bQuiet)
            return;
        EndLine();
        std::fprintf(stderr, "dvcap: %s\n", line.c_str());
    }

    // Shown with --quiet too.
    void OnWarning(double dSeconds, const std::string &what) override
    {
        EndLine();
        std::fprintf(stderr, "%6.1f s  dvcap: warning: %s\n", dSeconds, what.c_str());
    }

    void EndLine()
    {
        if (m_bLineOpen)
            std::fputc('\n', stderr);
        m_bLineOpen = false;
    }

  private:
    const bool m_bQuiet;
    const bool m_bConsole;
    double m_dLast = -1;
    bool m_bLineOpen = false;
};

} // namespace

int main()
{
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    dvcap::CaptureOptions options;
    std::wstring error;
    if (!argv || !dvcap::ParseCommandLine(argc, argv, &options, &error)) {
        std::fprintf(stderr, "dvcap: %s\n", dvcap::Narrow(error).c_str());
        return 2;
    }
    LocalFree(argv);
    if (options.bHelp) {
        std::fputs(dvcap::Narrow(dvcap::HelpText()).c_str(), stdout);
        return 0;
    }

    // A host with a window: single-threaded apartment on the thread of the message loop.
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr)) {
        std::fprintf(stderr, "dvcap: CoInitializeEx failed: 0x%08lx\n", static_cast<unsigned long>(hr));
        return 2;
    }

    dvcap::CaptureRun run(options);
    ProgressLine progress(options.bQuiet);
    run.SetObserver(&progress);
    g_pRun = &run;
    SetConsoleCtrlHandler(ConsoleHandler, TRUE);

    if (!options.bQuiet)
        std::fprintf(stderr, "dvcap: capturing to %s, spill files beside %s\n",
                     options.bNoOutput ? "no file"
                                       : dvcap::Narrow(dvcap::EffectiveOutputFile(options)).c_str(),
                     dvcap::Narrow(run.SpillPath()).c_str());
    dvcap::CaptureReport report;
    run.Execute(&report);
    g_pRun = nullptr;
    progress.EndLine();

    std::fputs(dvcap::FormatSummary(options, report).c_str(), stdout);
    // A report asked for and not written is an error of the run (exit status 2, unless
    // the run already ended with 3).
    bool bReportFailed = false;
    if (SUCCEEDED(report.hrBuild)) {
        const std::wstring chart = dvcap::EffectiveChartFile(options);
        const std::string title = "ZVDVBuffer backlog: " + std::to_string(report.check.nExpected) +
                                  " frames, " + dvcap::PaceText(options) + " source" +
                                  (options.nStallEvery > 0 && options.nStallMs > 0
                                       ? ", consumer stalls " + std::to_string(options.nStallMs) +
                                             " ms every " + std::to_string(options.nStallEvery) + " frames"
                                       : "");
        const double dRamMB = report.bHaveStats && dvcap::HasTierFigures(report.stats)
                                  ? static_cast<double>(report.stats.nTierCapacityBytes) / 1048576.0
                                  : 0;
        hr = dvcap::WriteTextFile(
            chart, dvcap::BuildBacklogChart(
                       report.samples, report.events,
                       title + (dRamMB > 0 ? ", RAM tier " +
                                                 std::to_string(static_cast<long long>(dRamMB + 0.5)) + " MB"
                                           : ""),
                       1500, dRamMB));
        if (FAILED(hr)) {
            std::fprintf(stderr, "dvcap: cannot write the chart %s: %s\n", dvcap::Narrow(chart).c_str(),
                         dvcap::DescribeError(hr).c_str());
            bReportFailed = true;
        } else
            std::printf("  %-28s: %s\n", "chart", dvcap::Narrow(chart).c_str());
    }
    if (!options.reportFile.empty()) {
        hr = dvcap::WriteTextFile(options.reportFile, dvcap::FormatReportJson(options, report));
        if (FAILED(hr)) {
            std::fprintf(stderr, "dvcap: cannot write the report %s: %s\n",
                         dvcap::Narrow(options.reportFile).c_str(), dvcap::DescribeError(hr).c_str());
            bReportFailed = true;
        } else
            std::printf("  %-28s: %s\n", "report", dvcap::Narrow(options.reportFile).c_str());
    }
    std::fflush(stdout);
    std::fflush(stderr);

    int rc = report.ExitCode();
    if (bReportFailed && rc < 2)
        rc = 2;
    if (report.bStopHung || report.bReleaseHung) {
        // A thread is still inside the graph's Stop or release: end without unloading anything.
        TerminateProcess(GetCurrentProcess(), static_cast<UINT>(rc));
    }
    CoUninitialize();
    return rc;
}

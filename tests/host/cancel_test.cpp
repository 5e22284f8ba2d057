// Ctrl-C: the handler's logic as a unit, compiled in from the host, then the
// real event delivered to a running tevhost.exe. The unit cases stand alone
// where the event cannot be delivered and the end-to-end case is skipped.

#include "controller.h"

#include "host_fixture.h"

#include "common/strings.h"

#include "support/probe_payload.h"
#include "support/test_database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

namespace {

struct CancelStep {
    enum What { Start, End, Event } what;
    DWORD event = 0;
    bool taken = false;           // Event: the handler's answer
    bool requestedAfter = false;
};

struct CancelCase {
    const char* name;
    std::vector<CancelStep> steps;
};

void PrintTo(const CancelCase& c, std::ostream* os)
{
    *os << c.name;
}

class HostCancelRequestTest : public testing::TestWithParam<CancelCase> {};

const CancelStep kStart{CancelStep::Start};
const CancelStep kEnd{CancelStep::End};

CancelStep Event(DWORD event, bool taken, bool requestedAfter)
{
    return {CancelStep::Event, event, taken, requestedAfter};
}

} // namespace

TEST_P(HostCancelRequestTest, TakesCtrlCOnlyWhileTheEngineRuns)
{
    CancelRequest request;
    int step = 0;
    for (const CancelStep& s : GetParam().steps) {
        ++step;
        if (s.what == CancelStep::Start) {
            request.OperationStarting();
        } else if (s.what == CancelStep::End) {
            request.OperationEnded();
        } else {
            EXPECT_EQ(request.OnControlEvent(s.event), s.taken) << "step " << step;
            EXPECT_EQ(request.Requested(), s.requestedAfter) << "step " << step;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostCancelRequestTest, testing::Values(
    CancelCase{"BeforeTheEngineRunsTheSystemHandlesIt", {Event(CTRL_C_EVENT, false, false)}},
    CancelCase{"FirstCtrlCRequests", {kStart, Event(CTRL_C_EVENT, true, true)}},
    CancelCase{"CtrlBreakRequestsToo", {kStart, Event(CTRL_BREAK_EVENT, true, true)}},
    CancelCase{"LaterOnesAreTakenAlsoAfterTheEngineHasFinished",
               {kStart, Event(CTRL_C_EVENT, true, true), Event(CTRL_C_EVENT, true, true),
                Event(CTRL_BREAK_EVENT, true, true), kEnd, Event(CTRL_C_EVENT, true, true),
                Event(CTRL_CLOSE_EVENT, false, true)}},
    CancelCase{"ClosingTheConsoleIsNotACancel", {kStart, Event(CTRL_CLOSE_EVENT, false, false)}},
    CancelCase{"AfterTheEngineHasFinished", {kStart, kEnd, Event(CTRL_C_EVENT, false, false)}}),
    [](const testing::TestParamInfo<CancelCase>& info) { return std::string(info.param.name); });

TEST(HostController, StopsTheEngineOnceCancelledAndSaysSoOnce)
{
    TempFolder folder;
    const Handle output(CreateFileW((folder / L"console.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    {
        Console console(output.Get());
        LogFile file;
        ASSERT_TRUE(file.Open(folder / L"host.log"));
        HostLog log(console, file, 3);
        CancelRequest request;
        HostController controller(console, log, request);

        request.OperationStarting();
        EXPECT_TRUE(controller.ShouldContinue());
        ASSERT_TRUE(request.OnControlEvent(CTRL_C_EVENT));
        EXPECT_FALSE(controller.ShouldContinue());
        EXPECT_FALSE(controller.ShouldContinue());
    }
    EXPECT_EQ(ReadLines(folder / L"console.txt"),
              std::vector<std::string>{"Cancelled by the user: stopping and rolling back."});
}

namespace {

struct OutcomeCase {
    const char* name;
    bool requested;
    bool askedAfterwards;  // the engine asked ShouldContinue after the request
    bool engineResult;
    Outcome outcome;
};

void PrintTo(const OutcomeCase& c, std::ostream* os)
{
    *os << c.name;
}

class HostOutcomeTest : public testing::TestWithParam<OutcomeCase> {};

} // namespace

// An engine that stopped short of a step has not done the operation, even
// when it answered true, as an uninstall that walks on past a refusal may.
TEST_P(HostOutcomeTest, CancelledWhenTheEngineStoppedShortOrFailed)
{
    const OutcomeCase& c = GetParam();
    TempFolder folder;
    const Handle output(CreateFileW((folder / L"console.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    Console console(output.Get());
    LogFile file;
    ASSERT_TRUE(file.Open(folder / L"host.log"));
    HostLog log(console, file, 3);
    CancelRequest request;
    HostController controller(console, log, request);
    request.OperationStarting();
    EXPECT_TRUE(controller.ShouldContinue());
    if (c.requested) {
        ASSERT_TRUE(request.OnControlEvent(CTRL_C_EVENT));
    }
    if (c.askedAfterwards) {
        EXPECT_EQ(controller.ShouldContinue(), !c.requested);
    }
    EXPECT_EQ(controller.OutcomeOf(c.engineResult), c.outcome);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostOutcomeTest, testing::Values(
    OutcomeCase{"Succeeded", false, true, true, Outcome::Succeeded},
    OutcomeCase{"Failed", false, true, false, Outcome::Failed},
    OutcomeCase{"RefusedButAnsweredTrue", true, true, true, Outcome::Cancelled},
    OutcomeCase{"RefusedAndFailed", true, true, false, Outcome::Cancelled},
    OutcomeCase{"RequestedAfterTheLastStep", true, false, true, Outcome::Succeeded},
    OutcomeCase{"RequestedWhileFailing", true, false, false, Outcome::Cancelled}),
    [](const testing::TestParamInfo<OutcomeCase>& info) { return std::string(info.param.name); });

namespace {

class HostCancelTest : public HostFixture {};

// Handlers run from the last registered to the first until one takes the
// event; these two stand before and behind the host's.
std::atomic<int> eventsArrived{0};
std::atomic<int> eventsPassedOn{0};

BOOL WINAPI CountArrival(DWORD)
{
    ++eventsArrived;
    return FALSE;
}

BOOL WINAPI TakePassedOn(DWORD)
{
    ++eventsPassedOn;
    return TRUE;
}

} // namespace

// A cancelled tevhost still writes its summary before it exits with 1602;
// a Ctrl-C in that time, left to the system, would end it with another exit
// code (0 under Wine), as if the install had succeeded.
TEST(HostConsoleCancelHandler, TakesCtrlCAfterACancelledOperationUntilTheProcessExits)
{
    if (!AttachedToAConsole())
        GTEST_SKIP() << "no console of its own: " << GetLastError();
    SetConsoleCtrlHandler(TakePassedOn, TRUE);
    {
        CancelRequest request;
        ConsoleCancelHandler handler(request);
        request.OperationStarting();
        ASSERT_TRUE(request.OnControlEvent(CTRL_C_EVENT));
        request.OperationEnded();
    }
    SetConsoleCtrlHandler(CountArrival, TRUE);
    if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0))
        GTEST_SKIP() << "this system delivers no console control event to its own console: " << GetLastError();
    const ULONGLONG until = GetTickCount64() + 60000;
    while (eventsArrived == 0 && GetTickCount64() < until)
        Sleep(10);
    ASSERT_EQ(eventsArrived, 1) << "the Ctrl-C never arrived";
    // The handler behind runs at once when the host's declines.
    Sleep(500);
    EXPECT_EQ(eventsPassedOn, 0) << "the host's handler left the Ctrl-C to the system";
}

// The first step holds the engine until the host has taken the Ctrl-C, its
// rollback until a second one has arrived, so that neither can come after
// the engine has finished (Wine then ends the process with exit code 0).
TEST_F(HostCancelTest, CtrlCStopsTheEngineRollsBackAndExitsWith1602)
{
    const std::wstring payload =
        MakePayload(ProbeStep(1, "A", {.perform = "until-cancelled", .rollback = "until-second-ctrl-c"})
                    + "UPDATE Probe SET message='holding' WHERE sequenceNum=1;" + ProbeStep(2, "B"));
    if (!AttachedToAConsole())
        GTEST_SKIP() << "no console to share with tevhost: " << GetLastError();

    HostProcess host(InstallArguments(payload), folder / L"stderr.txt", CREATE_NEW_PROCESS_GROUP);
    SetConsoleCtrlHandler(TakeEvent, TRUE);
    ASSERT_TRUE(host.ReadUntil("holding perform")) << host.Finish().out;
    if (!SendCancel(host.Id()))
        GTEST_SKIP() << "this system delivers no console control event to a process group: " << GetLastError();
    ASSERT_TRUE(host.ReadUntil("Cancelled by the user: stopping and rolling back.")) << host.Finish().out;
    SendCancel(host.Id());  // taken too: the engine is rolling back
    const HostResult result = host.Finish();

    EXPECT_EQ(result.exitCode, 1602u) << result.out << result.err;
    EXPECT_TRUE(Contains(result.OutLines(), "Cancelled by the user: stopping and rolling back.")) << result.out;
    ASSERT_FALSE(result.OutLines().empty());
    EXPECT_NE(result.OutLines().back().find(" was cancelled by the user in "), std::string::npos) << result.out;
    EXPECT_NE(result.OutLines().back().find("(exit code 1602)"), std::string::npos) << result.out;
    EXPECT_FALSE(FileExists(UninstallDatabase())) << "the install was not rolled back";
    const std::vector<std::string> log = LogLines();
    EXPECT_NE(std::find_if(log.begin(), log.end(),
                           [](const std::string& line) {
                               return line.find("Termination request received") != std::string::npos;
                           }),
              log.end());
}

// An uninstall walks on past the request, dropping every later step; what
// it removed comes back and its database stays, so a later run removes all.
TEST_F(HostCancelTest, CtrlCDuringAnUninstallKeepsTheProductAndExitsWith1602)
{
    std::string sql = "BEGIN; INSERT INTO Property VALUES ('veltoCode', " + SqlText(WideToUtf8(code)) + ");";
    for (int i = 1; i <= 4000; ++i) {
        const std::string n = std::to_string(i);
        sql += "INSERT INTO ExecuteSeq VALUES (" + n + ", 'Probe', 0);INSERT INTO Probe VALUES (" + n + ", 'U" + n
            + "', '', '', '', '', '', '', '');";
    }
    ASSERT_TRUE(CopyFileW(ProbeUninstallTemplate().c_str(), UninstallDatabase().c_str(), FALSE));
    CreateDatabase(UninstallDatabase(), sql + "COMMIT;");
    if (!AttachedToAConsole())
        GTEST_SKIP() << "no console to share with tevhost: " << GetLastError();

    HostProcess host({L"uninstall", L"--code", code, L"--log", LogPath()}, folder / L"stderr.txt",
                     CREATE_NEW_PROCESS_GROUP);
    SetConsoleCtrlHandler(TakeEvent, TRUE);
    ASSERT_TRUE(host.ReadUntil(" started.")) << host.Finish().out;
    if (!SendCancel(host.Id()))
        GTEST_SKIP() << "this system delivers no console control event to a process group: " << GetLastError();
    const HostResult result = host.Finish();

    EXPECT_EQ(result.exitCode, 1602u) << result.out << result.err;
    ASSERT_FALSE(result.OutLines().empty());
    EXPECT_NE(result.OutLines().back().find(" was cancelled by the user in "), std::string::npos) << result.out;
    const std::vector<std::string> lines = result.OutLines();
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& line) {
                               return line.rfind("Progress: ", 0) == 0 && line.ends_with("% cancelled");
                           }),
              lines.end())
        << result.out;
    ASSERT_TRUE(FileExists(UninstallDatabase()));
    EXPECT_EQ(QueryText(UninstallDatabase(), "SELECT count(*) FROM ExecuteSeq"), "4000");

    const HostResult later = Run({L"uninstall", L"--code", code, L"--log", folder / L"later.log"});
    EXPECT_EQ(later.exitCode, 0u) << later.out << later.err;
    EXPECT_FALSE(FileExists(UninstallDatabase()));
}

// A Ctrl-C while waiting for another installation ends the wait: nothing of
// this operation runs, and the installation that holds the lock goes on.
// That one has no console, so the event cannot reach it.
TEST_F(HostCancelTest, CtrlCWhileWaitingForAnotherInstallationExitsWith1602)
{
    const std::wstring release = folder / L"release";
    const std::wstring payload = MakePayload(ProbeStep(1, "A", {.perform = "until-exists:" + WideToUtf8(release)})
                                             + "UPDATE Probe SET message='holding' WHERE sequenceNum=1;");
    if (!AttachedToAConsole())
        GTEST_SKIP() << "no console to share with tevhost: " << GetLastError();

    HostProcess first(InstallArguments(payload), folder / L"first-stderr.txt", DETACHED_PROCESS);
    ASSERT_TRUE(first.ReadUntil("holding perform")) << first.Finish().out;
    HostProcess second({L"uninstall", L"--code", code, L"--wait", L"--log", folder / L"second.log"},
                       folder / L"stderr.txt", CREATE_NEW_PROCESS_GROUP);
    SetConsoleCtrlHandler(TakeEvent, TRUE);
    ASSERT_TRUE(second.ReadUntil("waiting for it to end")) << second.Finish().out;
    if (!SendCancel(second.Id()))
        GTEST_SKIP() << "this system delivers no console control event to a process group: " << GetLastError();
    const HostResult result = second.Finish();
    EXPECT_EQ(result.exitCode, 1602u) << result.out << result.err;
    EXPECT_NE(result.out.find("was not run (exit code 1602)"), std::string::npos) << result.out;

    WriteTextFile(release, "");
    const HostResult held = first.Finish();
    EXPECT_EQ(held.exitCode, 0u) << held.out << held.err;
    EXPECT_TRUE(FileExists(UninstallDatabase()));
}

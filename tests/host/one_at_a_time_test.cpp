// Two tevhost.exe processes on one machine: while one runs a payload
// operation, another waits for it or leaves at once with 1618. The first
// install's first step holds it until the test creates a file, so the
// second always starts while the first holds the lock.

#include "host_fixture.h"

#include "common/strings.h"
#include "engine/operation_lock.h"

#include "support/probe_payload.h"

#include <gtest/gtest.h>

#include <optional>

#include <windows.h>

namespace {

class HostOneAtATimeTest : public HostFixture {
protected:
    void SetUp() override
    {
        HostFixture::SetUp();
        payload = MakePayload(ProbeStep(1, "A", {.perform = "until-exists:" + WideToUtf8(release)})
                              + ProbeStep(2, "B") + "UPDATE Probe SET message='holding' WHERE sequenceNum=1;"
                              + "UPDATE Probe SET message='second step' WHERE sequenceNum=2;");
    }

    // An install of the payload logging to `log`, then `more`.
    std::vector<std::wstring> Install(const std::wstring& log, const std::vector<std::wstring>& more = {}) const
    {
        std::vector<std::wstring> arguments{L"install", payload, L"INSTALLDIR=" + folder / L"target",
                                            L"UninstallDBTemplatePath=" + ProbeUninstallTemplate(), L"--log", log};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return arguments;
    }

    // The first install, holding the lock in its first step.
    void StartFirst()
    {
        first.emplace(Install(LogPath()), folder / L"first-stderr.txt");
        ASSERT_TRUE(first->ReadUntil("holding perform")) << first->Finish().out;
    }

    void ExpectFirstSucceededWhole()
    {
        const HostResult result = first->Finish();
        EXPECT_EQ(result.exitCode, 0u) << result.out << result.err;
        EXPECT_NE(result.out.find("second step commit"), std::string::npos) << result.out;
        EXPECT_TRUE(FileExists(UninstallDatabase()));
    }

    std::wstring release = folder / L"release";
    std::wstring payload;
    std::optional<HostProcess> first;
};

bool Holds(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

} // namespace

TEST_F(HostOneAtATimeTest, SecondOperationExitsWith1618AtOnceOrWhenItsWaitRunsOut)
{
    StartFirst();
    struct Case {
        const char* name;
        std::vector<std::wstring> arguments;
        const char* said;
        const char* notRun;
    };
    const std::wstring log = folder / L"second.log";
    for (const Case& c : {Case{"without --wait", Install(log), "give --wait [SECONDS] to wait for it to end.",
                               "was not run (exit code 1618)"},
                          Case{"with --wait 1", Install(log, {L"--wait", L"1"}),
                               "still running on this machine after 1 s", "was not run (exit code 1618)"},
                          Case{"a recovery", {L"recover", L"--log", log},
                               "give --wait [SECONDS] to wait for it to end.",
                               "Recovery was not run (exit code 1618)"}}) {
        SCOPED_TRACE(c.name);
        const HostResult second = Run(c.arguments);
        EXPECT_EQ(second.exitCode, 1618u) << second.out << second.err;
        EXPECT_TRUE(Holds(second.out, c.said)) << second.out;
        EXPECT_TRUE(Holds(second.out, c.notRun)) << second.out;
        EXPECT_FALSE(Holds(second.out, " started.")) << second.out;
    }
    WriteTextFile(release, "");
    ExpectFirstSucceededWhole();
}

// What holds the lock's name is no installation: tevhost says what it is
// and fails, rather than 1618 or a wait without end.
TEST_F(HostOneAtATimeTest, LockNameTakenBySomethingElseIsNamedAndNotWaitedFor)
{
    if (OperationLock::PrivateNamespaces())
        GTEST_SKIP() << "the lock lives in a private namespace here, where no plain name reaches it";
    const HANDLE squatter = CreateEventW(nullptr, TRUE, FALSE, OperationLock::PlainName().c_str());
    ASSERT_NE(squatter, nullptr);
    const HostResult result = Run(Install(LogPath(), {L"--wait"}));
    CloseHandle(squatter);
    EXPECT_EQ(result.exitCode, 1603u) << result.out << result.err;
    EXPECT_TRUE(Holds(result.out, "is taken by an event")) << result.out;
    EXPECT_FALSE(Holds(result.out, "already in progress")) << result.out;
    EXPECT_FALSE(Holds(result.out, "waiting for it")) << result.out;
}

TEST_F(HostOneAtATimeTest, WaitingInstallRunsAfterTheFirstAndFindsThePayloadInstalled)
{
    StartFirst();
    HostProcess second(Install(folder / L"second.log", {L"--wait"}), folder / L"second-stderr.txt");
    ASSERT_TRUE(second.ReadUntil("waiting for it to end")) << second.Finish().out;

    WriteTextFile(release, "");
    ExpectFirstSucceededWhole();
    const HostResult result = second.Finish();
    EXPECT_EQ(result.exitCode, 1638u) << result.out << result.err;
    EXPECT_TRUE(Holds(result.out, "is installed already")) << result.out;
    EXPECT_FALSE(Holds(result.out, "holding perform")) << result.out;
}

// The waiting install had the lock open when its owner was killed, so it
// sees the lock abandoned; nothing of the killed install was published.
TEST_F(HostOneAtATimeTest, WaitingInstallTakesTheLockOverFromAKilledOne)
{
    StartFirst();
    HostProcess second(Install(folder / L"second.log", {L"--wait"}), folder / L"second-stderr.txt");
    ASSERT_TRUE(second.ReadUntil("waiting for it to end")) << second.Finish().out;

    first->Kill();
    EXPECT_FALSE(FileExists(UninstallDatabase()));
    WriteTextFile(release, "");
    const HostResult result = second.Finish();
    EXPECT_EQ(result.exitCode, 0u) << result.out << result.err;
    EXPECT_TRUE(Holds(result.out, "ended without releasing it; taking the lock over")) << result.out;
    EXPECT_TRUE(FileExists(UninstallDatabase()));
}

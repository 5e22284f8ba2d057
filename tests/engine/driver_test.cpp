/*
 * Runs DoPayloadOperation against an engine whose phases are replaced by stubs, so that the order
 * of the phases can be tested without installing anything. A test sets the probe's fields first,
 * then starts the operation, and afterwards compares the recorded phase list, the controller's
 * counts and the log. The table of modes covers install, reinstall, uninstall, caching and install
 * from the cache, with phases that answer false. Separate tests cover exceptions, the commands
 * handed to the uninstall database, the processor flag and the deletion of queued files.
 */
#include "engine/tev_engine.h"
#include "logging/messages.h"
#include "tev/command.h"

#include "support/formatted.h"
#include "support/recording_log.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <map>
#include <stdexcept>

namespace {

// What a phase that fails with an exception throws.
constexpr char kThrown[] = "Unable to locate folder for token ProgramFiles";

// Stands in for a performed command where a test needs nothing but its place in performedCommands.
// Each hook answers true and changes nothing, so the number of commands is all that can influence
// a result.
class NullCommand : public TEVCommand {
public:
    using TEVCommand::TEVCommand;
    std::string GetCommandName() override { return "Null"; }
    bool DoPerform() override { return true; }
    bool DoRollback() override { return true; }
    bool DoCommit() override { return true; }
};

// An engine whose phases record that they ran and answer what the test says.
class DriverProbe : public TEVEngineWin {
public:
    using TEVEngineWin::TEVEngineWin;

    // One entry for each phase call, in call order: the phase name, followed for some phases by an
    // argument in parentheses.
    std::vector<std::string> phases;
    std::map<std::string, bool> answers;  // phase name -> answer; default true
    std::string throwIn;                  // phase that throws
    // Makes the phase in throwIn throw an int instead of a std::runtime_error. A handler for
    // std::exception does not catch an int, so this reaches the engine's handling of unknown
    // exceptions.
    bool throwUnknown = false;
    int commandsDuringPreparation = 0;    // held before the install, like an upgrade's
    int commandsDuringInstall = 0;
    std::vector<std::wstring> filesQueuedByInstall;
    bool seen64Bit = false;

    bool SetDeterminedProperties() override
    {
        // The flag is copied here because this is the first phase of the operation: the value must
        // already be settled when preparation starts.
        seen64Bit = is64BitProcessor;
        return Phase("SetDeterminedProperties");
    }
    bool PrepareInstallFromCache() override
    {
        // The commands are added before Phase() answers, so they are in the list even when this
        // phase is told to fail. They come ahead of the ones InstallPayload adds, which is what
        // the snapshot test relies on.
        for (int i = 0; i < commandsDuringPreparation; ++i)
            performedCommands.push_back(new NullCommand(*logger));
        return Phase("PrepareInstallFromCache");
    }
    bool ExtractAssets(bool& extracted) override
    {
        // Set before Phase() runs, so the caller sees true here even in cases where the phase then
        // answers false.
        extracted = true;
        return Phase("ExtractAssets");
    }
    bool CachePayload() override { return Phase("CachePayload"); }
    bool InstallPayload() override
    {
        for (int i = 0; i < commandsDuringInstall; ++i)
            performedCommands.push_back(new NullCommand(*logger));
        // Replaces the whole queue, and does so before the answer is given: a failing
        // InstallPayload leaves files queued too, which the deletion test needs for its failed
        // pass.
        filesToDelete = filesQueuedByInstall;
        return Phase("InstallPayload");
    }
    bool UninstallPayload() override { return Phase("UninstallPayload"); }
    // Unlike the other overrides this one goes on to the base class, so the real database handling
    // still takes place. It returns nothing, so an entry for it in `answers` has no effect.
    void CloseDatabase() override
    {
        Phase("CloseDatabase");
        TEVEngineWin::CloseDatabase();
    }
    // The count becomes part of the recorded entry: two commands give
    // "CreateUninstallDataBase(2)". `answers` and throwIn still use the bare name.
    bool CreateUninstallDataBase(int32_t count) override
    {
        return Phase("CreateUninstallDataBase", "(" + std::to_string(count) + ")");
    }
    bool Commit() override { return Phase("Commit"); }
    bool Rollback() override { return Phase("Rollback"); }
    bool ArchivePatchFiles() override { return Phase("ArchivePatchFiles"); }
    bool CleanupAssets(bool cachingFailed) override
    {
        return Phase("CleanupAssets", cachingFailed ? "(failed)" : "(ok)");
    }

private:
    // Records first and decides afterwards, so a phase that throws or fails is still the last
    // entry it produced. Lookups use `name` without `detail`; a key such as "CleanupAssets(ok)" in
    // `answers` would never match.
    bool Phase(const std::string& name, const std::string& detail = "")
    {
        phases.push_back(name + detail);
        if (throwIn == name) {
            if (throwUnknown)
                throw 42;
            throw std::runtime_error(kThrown);
        }
        // A phase without an entry succeeds, so a case lists just the phases that should fail.
        const auto answer = answers.find(name);
        return answer == answers.end() || answer->second;
    }
};

using Phases = std::vector<std::string>;

// The smallest set of properties with which the cases get past the check for a payload code.
// InstallWithoutPayloadCode shows what happens without it.
const PropertyMap kWithCode{{L"veltoCode", L"DRIVER-TEST"}, {L"INSTALLDIR", L"C:\\DriverTest"}};

// Works on its own copy, so the shared kWithCode stays as it is. An existing value is overwritten,
// and calls can be nested to set several properties.
PropertyMap With(PropertyMap properties, const std::wstring& name, const std::wstring& value)
{
    properties[name] = value;
    return properties;
}

// One row of the mode table. `answers` goes to the probe unchanged, and `expected` must match the
// recorded phases exactly, in order and with their details.
struct ModeCase {
    const char* name;
    PropertyMap properties;
    std::map<std::string, bool> answers;
    // True builds the engine from a payload code, which makes it an uninstall; false builds it
    // from a payload folder and a list, for the install modes.
    bool secondExport;
    Phases expected;
    bool result;
};

class DriverModeTest : public testing::TestWithParam<ModeCase> {};

const Phases kPreparation{"SetDeterminedProperties", "PrepareInstallFromCache", "ExtractAssets"};

// Takes `first` by value, so kPreparation can be the start of many expected lists without growing.
Phases Then(Phases first, const Phases& rest)
{
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
}

} // namespace

TEST_P(DriverModeTest, RunsThePhasesOfTheMode)
{
    RecordingLog log;
    RecordingController controller;
    const ModeCase& c = GetParam();
    // The number of arguments picks the constructor and with it the kind of operation: four with
    // the code for an uninstall, five with a folder for the rest. The empty vector is spelled out
    // because make_unique cannot deduce a type from bare braces.
    std::unique_ptr<DriverProbe> engine = c.secondExport
        ? std::make_unique<DriverProbe>(&controller, log, L"DRIVER-TEST", c.properties)
        : std::make_unique<DriverProbe>(&controller, log, L"C:\\payload", c.properties, std::vector<std::wstring>{});
    engine->answers = c.answers;
    // Added by InstallPayload alone, so a mode that skips that phase hands 0 commands to the
    // uninstall database, while an ordinary install hands over 2.
    engine->commandsDuringInstall = 2;

    EXPECT_EQ(engine->DoPayloadOperation(), c.result) << log.Dump();
    EXPECT_EQ(engine->phases, c.expected);
    EXPECT_EQ(controller.started, 1);
    EXPECT_EQ(controller.finished, 1);
    EXPECT_EQ(controller.finishedResult, c.result);
    // A phase that answers false is an ordinary failure: it is reported through OperationFinished
    // and not as an exception.
    EXPECT_EQ(log.CountCode("DW013"), 0);
}

// Some rows differ from what one might expect. A failed preparation stops an install, but
// UninstallAfterFailedPreparation still runs UninstallPayload and succeeds. installFromCache "2"
// skips InstallPayload, yet still writes the uninstall database with 0 commands, while "1" runs
// like a plain install. Caching writes no uninstall database. CleanupAssets gets "(failed)" in the
// caching rows that fail, whereas InstallPreparationFailing, which does not cache, gets "(ok)".
INSTANTIATE_TEST_SUITE_P(Cases, DriverModeTest, testing::Values(
    ModeCase{"Install", kWithCode, {}, false,
        Then(kPreparation, {"InstallPayload", "CloseDatabase", "CreateUninstallDataBase(2)", "Commit",
                            "ArchivePatchFiles", "CleanupAssets(ok)"}), true},
    ModeCase{"Reinstall", With(kWithCode, L"installMode", L"Reinstall"), {}, false,
        Then(kPreparation, {"InstallPayload", "CloseDatabase", "CreateUninstallDataBase(2)", "Commit",
                            "ArchivePatchFiles", "CleanupAssets(ok)"}), true},
    ModeCase{"Uninstall", kWithCode, {}, true,
        Then(kPreparation, {"UninstallPayload", "CloseDatabase", "CreateUninstallDataBase(0)", "Commit",
                            "ArchivePatchFiles", "CleanupAssets(ok)"}), true},
    ModeCase{"InstallFailing", kWithCode, {{"InstallPayload", false}}, false,
        Then(kPreparation, {"InstallPayload", "CloseDatabase", "Rollback", "ArchivePatchFiles",
                            "CleanupAssets(ok)"}), false},
    ModeCase{"UninstallDatabaseFailing", kWithCode, {{"CreateUninstallDataBase", false}}, false,
        Then(kPreparation, {"InstallPayload", "CloseDatabase", "CreateUninstallDataBase(2)", "Rollback",
                            "ArchivePatchFiles", "CleanupAssets(ok)"}), false},
    ModeCase{"InstallWithoutPayloadCode", {}, {}, false,
        Then(kPreparation, {"CloseDatabase", "Rollback", "ArchivePatchFiles", "CleanupAssets(ok)"}), false},
    ModeCase{"InstallPreparationFailing", kWithCode, {{"PrepareInstallFromCache", false}}, false,
        {"SetDeterminedProperties", "PrepareInstallFromCache", "CloseDatabase", "Rollback", "ArchivePatchFiles",
         "CleanupAssets(ok)"}, false},
    ModeCase{"CachingInstall", With(kWithCode, L"cachePayload", L"1"), {}, false,
        Then(kPreparation, {"CachePayload", "CloseDatabase", "Commit", "ArchivePatchFiles", "CleanupAssets(ok)"}),
        true},
    ModeCase{"CachingReinstallAfterFailedPreparationCachesNothing",
        With(With(kWithCode, L"cachePayload", L"1"), L"installMode", L"Reinstall"),
        {{"ExtractAssets", false}}, false,
        Then(kPreparation, {"CloseDatabase", "Rollback", "ArchivePatchFiles", "CleanupAssets(failed)"}), false},
    ModeCase{"CachingFailing", With(kWithCode, L"cachePayload", L"1"), {{"CachePayload", false}}, false,
        Then(kPreparation, {"CachePayload", "CloseDatabase", "Rollback", "ArchivePatchFiles",
                            "CleanupAssets(failed)"}), false},
    ModeCase{"CachingInstallAfterFailedPreparationRunsNothing", With(kWithCode, L"cachePayload", L"1"),
        {{"ExtractAssets", false}}, false,
        Then(kPreparation, {"CloseDatabase", "Rollback", "ArchivePatchFiles", "CleanupAssets(failed)"}), false},
    ModeCase{"InstallFromCacheTwo", With(kWithCode, L"installFromCache", L"2"), {}, false,
        Then(kPreparation, {"CloseDatabase", "CreateUninstallDataBase(0)", "Commit", "ArchivePatchFiles",
                            "CleanupAssets(ok)"}), true},
    ModeCase{"InstallFromCacheOne", With(kWithCode, L"installFromCache", L"1"), {}, false,
        Then(kPreparation, {"InstallPayload", "CloseDatabase", "CreateUninstallDataBase(2)", "Commit",
                            "ArchivePatchFiles", "CleanupAssets(ok)"}), true},
    ModeCase{"UninstallAfterFailedPreparation", kWithCode, {{"SetDeterminedProperties", false}}, true,
        {"SetDeterminedProperties", "UninstallPayload", "CloseDatabase", "CreateUninstallDataBase(0)", "Commit",
         "ArchivePatchFiles", "CleanupAssets(ok)"}, true},
    ModeCase{"UninstallFailing", kWithCode, {{"UninstallPayload", false}}, true,
        Then(kPreparation, {"UninstallPayload", "CloseDatabase", "Rollback", "ArchivePatchFiles",
                            "CleanupAssets(ok)"}), false}),
    [](const testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

// The probe's preparation supplies no code either, so the missing one is noticed after
// preparation. The exact text and level are checked, as well as the single report.
TEST(Driver, MissingPayloadCodeIsReportedOnce)
{
    RecordingLog log;
    RecordingController controller;
    DriverProbe engine(&controller, log, L"C:\\payload", PropertyMap{}, {});
    EXPECT_FALSE(engine.DoPayloadOperation());
    ASSERT_EQ(log.CountCode("DW008"), 1) << log.Dump();
    EXPECT_EQ(log.WithCode("DW008")[0].text, std::string("DW008: ") + text::kPayloadCodeUndefined);
    EXPECT_EQ(log.WithCode("DW008")[0].level, 2);
}

TEST(Driver, UninstallDatabaseGetsOnlyTheCommandsAfterTheSnapshot)
{
    RecordingLog log;
    RecordingController controller;
    DriverProbe install(&controller, log, L"C:\\payload", kWithCode, {});
    install.commandsDuringPreparation = 3;
    install.commandsDuringInstall = 2;
    EXPECT_TRUE(install.DoPayloadOperation());
    // Index 5 follows three preparation phases, InstallPayload and CloseDatabase. Of the 3 + 2
    // commands held by then, an install passes on the 2 added after preparation.
    EXPECT_EQ(install.phases[5], "CreateUninstallDataBase(2)");

    // A reinstall passes on the commands from preparation as well, so the same 3 + 2 give 5.
    DriverProbe reinstall(&controller, log, L"C:\\payload", With(kWithCode, L"installMode", L"Reinstall"), {});
    reinstall.commandsDuringPreparation = 3;
    reinstall.commandsDuringInstall = 2;
    EXPECT_TRUE(reinstall.DoPayloadOperation());
    EXPECT_EQ(reinstall.phases[5], "CreateUninstallDataBase(5)");
}

TEST(Driver, ProcessorFamilyMustBeExactlyX64)
{
    RecordingLog log;
    RecordingController controller;
    // The first element is written as a pair to give the list its type; the braces after it
    // convert to that type. "X64" shows that the comparison respects case.
    for (const auto& [value, expected] : {std::pair{L"x64", true}, {L"X64", false}, {L"x86", false}, {L"", false}}) {
        DriverProbe engine(&controller, log, L"C:\\payload", With(kWithCode, L"ProcessorFamily", value), {});
        engine.DoPayloadOperation();
        EXPECT_EQ(engine.seen64Bit, expected);
    }
}

// `phase` names where the probe throws. `expected` ends with that same phase, because the probe
// records a call before it throws.
struct ExceptionCase {
    const char* name;
    const char* phase;
    bool unknown;
    Phases expected;
};

class DriverExceptionTest : public testing::TestWithParam<ExceptionCase> {};

// An exception skips the rest of the operation: one DW013, no rollback, no
// commit, no OperationFinished.
TEST_P(DriverExceptionTest, IsReportedOnceAndEndsTheOperation)
{
    RecordingLog log;
    RecordingController controller;
    DriverProbe engine(&controller, log, L"C:\\payload", kWithCode, {});
    engine.commandsDuringInstall = 1;
    engine.throwIn = GetParam().phase;
    engine.throwUnknown = GetParam().unknown;

    EXPECT_FALSE(engine.DoPayloadOperation());
    EXPECT_EQ(engine.phases, GetParam().expected);
    const auto failures = log.WithCode("DW013");
    ASSERT_EQ(failures.size(), 1u) << log.Dump();
    EXPECT_EQ(failures[0].level, 1);
    // An int carries no text, so its message is fixed; a runtime_error's own text is put into the
    // message.
    const std::string message =
        GetParam().unknown ? text::kOperationFailedUnknown : Formatted(text::kOperationFailed, kThrown);
    EXPECT_EQ(failures[0].text, "DW013: " + message);
    EXPECT_EQ(controller.started, 1);
    EXPECT_EQ(controller.finished, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, DriverExceptionTest, testing::Values(
    ExceptionCase{"RuntimeErrorInPreparation", "SetDeterminedProperties", false,
        {"SetDeterminedProperties"}},
    ExceptionCase{"UnknownExceptionInPreparation", "ExtractAssets", true,
        {"SetDeterminedProperties", "PrepareInstallFromCache", "ExtractAssets"}},
    ExceptionCase{"RuntimeErrorAfterTheInstall", "CreateUninstallDataBase", false,
        Then(kPreparation, {"InstallPayload", "CloseDatabase", "CreateUninstallDataBase(1)"})}),
    [](const testing::TestParamInfo<ExceptionCase>& info) { return std::string(info.param.name); });

// Both passes use the same files. The failing pass comes first and must leave them in place; the
// succeeding pass writes them anew and must remove them.
TEST(Driver, QueuedFilesAreDeletedOnlyAfterASuccessfulCommit)
{
    TempFolder folder;
    const std::wstring plain = folder / L"plain.txt";
    const std::wstring readOnly = folder / L"read-only.txt";
    // Never created, and queued ahead of the others: a file that is already gone must neither stop
    // the deletion of the rest nor be reported.
    const std::wstring missing = folder / L"missing.txt";
    RecordingLog log;
    RecordingController controller;

    for (bool installSucceeds : {false, true}) {
        // The failed pass leaves the read-only file; only root may rewrite it as it is.
        SetFileAttributesW(readOnly.c_str(), FILE_ATTRIBUTE_NORMAL);
        WriteTextFile(plain, "x");
        WriteTextFile(readOnly, "x");
        // Windows refuses to delete a file with this attribute, so the file disappears only if the
        // engine deals with the attribute first.
        ASSERT_TRUE(SetFileAttributesW(readOnly.c_str(), FILE_ATTRIBUTE_READONLY));
        DriverProbe engine(&controller, log, L"C:\\payload", kWithCode, {});
        engine.filesQueuedByInstall = {missing, plain, readOnly};
        engine.answers["InstallPayload"] = installSucceeds;
        EXPECT_EQ(engine.DoPayloadOperation(), installSucceeds);
        EXPECT_EQ(FileExists(plain), !installSucceeds);
        EXPECT_EQ(FileExists(readOnly), !installSucceeds);
    }
    // The backup folder is the machine's: what other tests running at the
    // same time leave there is reported (DF071), and is no part of this.
    EXPECT_EQ(log.messages.size(), static_cast<size_t>(log.CountCode("DF071")))
        << "deleting queued files reports nothing\n" << log.Dump();
}

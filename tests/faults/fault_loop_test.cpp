// Each operation of a payload that touches every kind of thing the engine
// changes, run with one call to the machine failing (engine/call_faults.h),
// for N = 1, 2, ... up to the calls the operation makes. After each run and
// the recovery that its journal may call for, the machine is as before the
// operation or as its success leaves it (the payload's folders of the
// engine, its uninstall database and what lies beside it included); no
// journal of the test's lock scope is left; a failure is reported with the
// error of the call that failed, never as a success.
//
// The suite replays the cases kept in kReplayed and runs a spread sample of
// N for every operation; scripts/faults runs every N (TEV_FAULT_LOOP=all).

#include "common/strings.h"
#include "journal/journal.h"

#include "host_fixture.h"
#include "support/machine_snapshot.h"
#include "support/probe_payload.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

constexpr wchar_t kFailSwitch[] = L"TEV_TEST_ONLY_FAIL_CALL";
constexpr wchar_t kReportSwitch[] = L"TEV_TEST_ONLY_FAIL_CALL_REPORT";
constexpr wchar_t kKillSwitch[] = L"TEV_TEST_ONLY_TERMINATE_PROCESS_AT";
constexpr DWORD kKilled = 0x4B;
constexpr DWORD kFailed = 1603;
constexpr wchar_t kUninstallKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

// Files replaced (read-only, with an old time) and new, a folder, a file
// deleted, registry values replaced and new, a product entry, an
// environment variable, a shortcut; the probe's asset; the uninstall
// database at the end.
constexpr char kVersion1[] = R"sql(
CREATE TABLE CreateDirectory (sequenceNum INTEGER, path TEXT);
CREATE TABLE InstallFile (sequenceNum INTEGER, source TEXT, target TEXT, mode INTEGER);
CREATE TABLE DeleteFile (sequenceNum INTEGER, path TEXT);
CREATE TABLE RegistryWrite (sequenceNum INTEGER, root TEXT, key TEXT, name TEXT, type TEXT, value TEXT);
CREATE TABLE RegisterProduct (sequenceNum INTEGER, scope TEXT, code TEXT, name TEXT, version TEXT, publisher TEXT,
                              location TEXT, size TEXT, icon TEXT, help TEXT);
CREATE TABLE EnvironmentVariable (sequenceNum INTEGER, scope TEXT, name TEXT, value TEXT, action TEXT, separator TEXT);
CREATE TABLE CreateShortcut (sequenceNum INTEGER, path TEXT, target TEXT, arguments TEXT, folder TEXT, icon TEXT,
                             iconIndex TEXT, description TEXT);
INSERT INTO CommandLib VALUES ('CreateDirectory', 'TEVStdCommands', 1);
INSERT INTO CommandLib VALUES ('InstallFile', 'TEVStdCommands', 2);
INSERT INTO CommandLib VALUES ('DeleteFile', 'TEVStdCommands', 4);
INSERT INTO CommandLib VALUES ('RegistryWrite', 'TEVStdCommands', 6);
INSERT INTO CommandLib VALUES ('RegisterProduct', 'TEVStdCommands', 8);
INSERT INTO CommandLib VALUES ('EnvironmentVariable', 'TEVStdCommands', 9);
INSERT INTO CommandLib VALUES ('CreateShortcut', 'TEVStdCommands', 11);
INSERT INTO ExecuteSeq VALUES (1, 'CreateDirectory', 0);
INSERT INTO CreateDirectory VALUES (1, '[INSTALLDIR]\new\nested');
INSERT INTO ExecuteSeq VALUES (2, 'InstallFile', 0);
INSERT INTO InstallFile VALUES (2, '[TEV_ASSETS2]\probe.txt', '[INSTALLDIR]\existing.txt', 0);
INSERT INTO ExecuteSeq VALUES (3, 'InstallFile', 0);
INSERT INTO InstallFile VALUES (3, '[TEV_ASSETS2]\probe.txt', '[INSTALLDIR]\new\nested\fresh.txt', 0);
INSERT INTO ExecuteSeq VALUES (4, 'DeleteFile', 0);
INSERT INTO DeleteFile VALUES (4, '[INSTALLDIR]\keep\old.dat');
INSERT INTO ExecuteSeq VALUES (5, 'RegistryWrite', 0);
INSERT INTO RegistryWrite VALUES (5, 'HKCU', '[REGKEY]', 'Old', 'REG_SZ', 'new value');
INSERT INTO ExecuteSeq VALUES (6, 'RegistryWrite', 0);
INSERT INTO RegistryWrite VALUES (6, 'HKCU', '[REGKEY]\Sub', 'Fresh', 'REG_DWORD', '7');
INSERT INTO ExecuteSeq VALUES (7, 'RegisterProduct', 0);
INSERT INTO RegisterProduct VALUES (7, 'user', '', 'Tool', '1.0', 'TEV Makers', '[INSTALLDIR]', '12', '', '');
INSERT INTO ExecuteSeq VALUES (8, 'EnvironmentVariable', 0);
INSERT INTO EnvironmentVariable VALUES (8, 'user', '[VARIABLE]', '[INSTALLDIR]\bin', 'append', '');
INSERT INTO ExecuteSeq VALUES (9, 'CreateShortcut', 0);
INSERT INTO CreateShortcut VALUES (9, '[INSTALLDIR]\new\Tool.lnk', '[INSTALLDIR]\tool.exe', '--start', '[INSTALLDIR]',
                                   '', '', 'The tool');
)sql";

// Version 2: a file where version 1 had one and one of its own, a registry
// value over version 1's, its own product entry.
constexpr char kVersion2[] = R"sql(
CREATE TABLE CreateDirectory (sequenceNum INTEGER, path TEXT);
CREATE TABLE InstallFile (sequenceNum INTEGER, source TEXT, target TEXT, mode INTEGER);
CREATE TABLE RegistryWrite (sequenceNum INTEGER, root TEXT, key TEXT, name TEXT, type TEXT, value TEXT);
CREATE TABLE RegisterProduct (sequenceNum INTEGER, scope TEXT, code TEXT, name TEXT, version TEXT, publisher TEXT,
                              location TEXT, size TEXT, icon TEXT, help TEXT);
INSERT INTO CommandLib VALUES ('CreateDirectory', 'TEVStdCommands', 1);
INSERT INTO CommandLib VALUES ('InstallFile', 'TEVStdCommands', 2);
INSERT INTO CommandLib VALUES ('RegistryWrite', 'TEVStdCommands', 6);
INSERT INTO CommandLib VALUES ('RegisterProduct', 'TEVStdCommands', 8);
INSERT INTO ExecuteSeq VALUES (1, 'CreateDirectory', 0);
INSERT INTO CreateDirectory VALUES (1, '[INSTALLDIR]\v2');
INSERT INTO ExecuteSeq VALUES (2, 'InstallFile', 0);
INSERT INTO InstallFile VALUES (2, '[TEV_ASSETS2]\probe.txt', '[INSTALLDIR]\v2\app.txt', 0);
INSERT INTO ExecuteSeq VALUES (3, 'InstallFile', 0);
INSERT INTO InstallFile VALUES (3, '[TEV_ASSETS2]\probe.txt', '[INSTALLDIR]\existing.txt', 0);
INSERT INTO ExecuteSeq VALUES (4, 'RegistryWrite', 0);
INSERT INTO RegistryWrite VALUES (4, 'HKCU', '[REGKEY]\Sub', 'Fresh', 'REG_DWORD', '8');
INSERT INTO ExecuteSeq VALUES (5, 'RegisterProduct', 0);
INSERT INTO RegisterProduct VALUES (5, 'user', '', 'Tool', '2.0', 'TEV Makers', '[INSTALLDIR]', '12', '', '');
)sql";

enum class Operation { kInstall, kReinstall, kUninstall, kUpgrade, kCache, kRecovery };

const char* Name(Operation operation)
{
    switch (operation) {
    case Operation::kInstall: return "install";
    case Operation::kReinstall: return "reinstall";
    case Operation::kUninstall: return "uninstall";
    case Operation::kUpgrade: return "upgrade";
    case Operation::kCache: return "cache";
    default: return "recovery";
    }
}

// One run with a failing call: the N-th call of `kind` fails with `error`,
// once or from then on.
struct Fault {
    std::string kind = "any";
    long long at = 1;
    DWORD error = ERROR_DISK_FULL;
    bool fromThenOn = false;
    bool everything = false;  // from then on calls of every kind fail too
    // A replayed case: the call it was found at. N counts every call before
    // it, so a change elsewhere may move it; the case then says so instead
    // of passing on another call.
    const char* call = nullptr;
};

std::string Describe(Operation operation, const Fault& fault)
{
    return std::string(Name(operation)) + " " + fault.kind + ":" + std::to_string(fault.at) + ":"
        + std::to_string(fault.error) + (fault.everything ? ":all" : fault.fromThenOn ? ":on" : "");
}

// Disk full, access denied, a sharing violation, a path not found, an I/O
// device error.
constexpr DWORD kErrors[] = {ERROR_DISK_FULL, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_PATH_NOT_FOUND,
                             ERROR_IO_DEVICE};

struct Ran {
    HostResult result;
    std::string failedCall;  // empty: no call failed
    long long calls = -1;    // counted, when the process ended normally
};

class FaultLoopTest : public HostFixture, public testing::WithParamInterface<Operation> {
protected:
    void SetUp() override
    {
        HostFixture::SetUp();
        oldCode = code + L"-V1";
        RemoveTraces(oldCode);
        installDir = folder / L"target";
        registryKey = L"Software\\TEVTests\\" + code;
        variable = L"TEV_" + code;
        commonDatabase = UninstallDatabase(L"CommonUninstall");
        commonBefore = ReadFileBytes(commonDatabase);
        hadCommon = FileExists(commonDatabase);
        payload = MakePayload(kVersion1, L"payload-v1", GetParam() == Operation::kUpgrade ? oldCode : code);
        payload2 = MakePayload(kVersion2, L"payload-v2", code);
        Reset();
    }

    void TearDown() override
    {
        SetEnvironmentVariableW(kFailSwitch, nullptr);
        SetEnvironmentVariableW(kReportSwitch, nullptr);
        SetEnvironmentVariableW(kKillSwitch, nullptr);
        Reset();
        // The deletions that failed uninstalls handed on name this test's
        // folders: the database is put back as the test found it.
        if (hadCommon) {
            SetFileAttributesW(commonDatabase.c_str(), FILE_ATTRIBUTE_NORMAL);
            std::ofstream(std::filesystem::path(commonDatabase), std::ios::binary | std::ios::trunc) << commonBefore;
        } else {
            DeleteFileW(commonDatabase.c_str());
        }
        RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\TEVTests");
        HostFixture::TearDown();
    }

    static void RemoveFolder(const std::wstring& path)
    {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(path, ignored))
            SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
        std::filesystem::remove_all(std::filesystem::path(path), ignored);
    }

    // Nothing of either version, the machine as the first install finds it.
    void Reset()
    {
        RemoveFolder(installDir);
        RegDeleteTreeW(HKEY_CURRENT_USER, registryKey.c_str());
        RegDeleteKeyW(HKEY_CURRENT_USER, registryKey.c_str());
        for (const std::wstring& each : {code, oldCode}) {
            RegDeleteTreeW(HKEY_CURRENT_USER, (kUninstallKey + each).c_str());
            RegDeleteKeyW(HKEY_CURRENT_USER, (kUninstallKey + each).c_str());
            RemoveTraces(each);
        }
        RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Environment", variable.c_str());
    }

    void MakeMachineBefore()
    {
        ASSERT_TRUE(std::filesystem::create_directories(std::filesystem::path(installDir + L"\\keep")));
        const std::wstring existing = installDir + L"\\existing.txt";
        WriteTextFile(existing, "the bytes that were there\r\n");
        WriteTextFile(installDir + L"\\keep\\old.dat", std::string("\0\1\2old", 6));
        // Old times of their own, so that every iteration starts from the same machine.
        for (const std::wstring& path : {existing, installDir + L"\\keep\\old.dat"}) {
            HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(file, INVALID_HANDLE_VALUE);
            FILETIME old{0x2A3B4C00, 0x01D5E000};
            SetFileTime(file, &old, &old, &old);
            CloseHandle(file);
        }
        ASSERT_TRUE(SetFileAttributesW(existing.c_str(), FILE_ATTRIBUTE_READONLY));
        const wchar_t oldValue[] = L"old value";
        ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, registryKey.c_str(), L"Old", REG_SZ, oldValue, sizeof oldValue),
                  ERROR_SUCCESS);
        const wchar_t path[] = L"C:\\Before";
        RegSetKeyValueW(HKEY_CURRENT_USER, L"Environment", variable.c_str(), REG_EXPAND_SZ, path, sizeof path);
    }

    MachineSnapshot Snapshot()
    {
        MachineSnapshot state;
        SnapshotFiles(installDir, L"", state);
        // The shortcut is made, not copied: its times and the target's it
        // holds are those of the moment it was made.
        if (const auto shortcut = state.find("\\new\\Tool.lnk"); shortcut != state.end())
            shortcut->second = "a shortcut";
        SnapshotKey(HKEY_CURRENT_USER, registryKey, "KEY", state);
        for (const auto& [each, shown] : {std::pair{code, "NEW"}, std::pair{oldCode, "OLD"}}) {
            SnapshotKey(HKEY_CURRENT_USER, kUninstallKey + each, std::string("PRODUCT-") + shown, state);
            const std::wstring database = UninstallDatabase(each);
            state[std::string("uninstall database ") + shown] = FileExists(database) ? "present" : "absent";
            for (const wchar_t* suffix : {L".new", L".new-journal", L"-journal"})
                if (FileExists(database + suffix))
                    state[std::string("beside the uninstall database ") + shown] += WideToUtf8(suffix) + " ";
            const std::filesystem::path installers
                = std::filesystem::path(database).parent_path().parent_path() / L"veltoTemp" / each;
            SnapshotFiles(installers.wstring(), L"", state);
        }
        wchar_t value[2048] = {};
        DWORD size = sizeof value - sizeof(wchar_t);
        if (RegGetValueW(HKEY_CURRENT_USER, L"Environment", variable.c_str(), RRF_RT_ANY | RRF_NOEXPAND, nullptr, value,
                         &size)
            == ERROR_SUCCESS)
            state["VARIABLE"] = WideToUtf8(value);
        return state;
    }

    std::vector<std::wstring> Arguments(Operation operation) const
    {
        const std::vector<std::wstring> properties = {L"INSTALLDIR=" + installDir, L"REGKEY=" + registryKey,
                                                      L"VARIABLE=" + variable, L"--log", LogPath()};
        std::vector<std::wstring> arguments;
        switch (operation) {
        case Operation::kInstall: arguments = {L"install", payload}; break;
        case Operation::kReinstall: arguments = {L"reinstall", payload}; break;
        case Operation::kUninstall: return {L"uninstall", L"--code", code, L"--log", LogPath()};
        case Operation::kUpgrade: arguments = {L"install", payload2, L"--upgrade", oldCode}; break;
        case Operation::kCache: arguments = {L"cache", payload}; break;
        default: return {L"recover", L"--log", LogPath()};
        }
        arguments.insert(arguments.end(), properties.begin(), properties.end());
        return arguments;
    }

    // The machine the operation starts from.
    void Prepare(Operation operation)
    {
        Reset();
        ASSERT_NO_FATAL_FAILURE(MakeMachineBefore());
        if (operation == Operation::kReinstall || operation == Operation::kUninstall
            || operation == Operation::kUpgrade) {
            const HostResult installed = Run(Arguments(Operation::kInstall));
            ASSERT_EQ(installed.exitCode, 0u) << installed.out;
        }
        // A reinstall repairs: what it puts back tells its success from
        // its rollback.
        if (operation == Operation::kReinstall) {
            const std::wstring lost = installDir + L"\\new\\nested\\fresh.txt";
            ASSERT_TRUE(DeleteFileW(lost.c_str())) << GetLastError();
        }
        if (operation == Operation::kRecovery) {
            // An install that died half-way: the recovery has steps to undo.
            SetEnvironmentVariableW(kKillSwitch, L"perform:6");
            const HostResult killed = Run(Arguments(Operation::kInstall));
            SetEnvironmentVariableW(kKillSwitch, nullptr);
            ASSERT_EQ(killed.exitCode, kKilled) << killed.out;
        }
    }

    Ran RunWith(Operation operation, const Fault& fault)
    {
        const std::wstring report = folder / L"fault report.txt";
        DeleteFileW(report.c_str());
        DeleteFileW(LogPath().c_str());
        SetEnvironmentVariableW(kFailSwitch, Utf8ToWide(fault.kind + ":" + std::to_string(fault.at) + ":"
                                                        + std::to_string(fault.error)
                                                        + (fault.everything ? ":all"
                                                           : fault.fromThenOn ? ":on" : ""))
                                                 .c_str());
        SetEnvironmentVariableW(kReportSwitch, report.c_str());
        Ran ran;
        ran.result = Run(Arguments(operation));
        SetEnvironmentVariableW(kFailSwitch, nullptr);
        SetEnvironmentVariableW(kReportSwitch, nullptr);
        for (const std::string& line : ReadLines(report)) {
            if (line.rfind("calls ", 0) == 0)
                ran.calls = std::atoll(line.c_str() + 6);
            else if (ran.failedCall.empty())
                ran.failedCall = line;
        }
        return ran;
    }

    // The states the operation may end in: as it started, and as its
    // success leaves the machine.
    // The calls of `kind` it makes come back in `calls`.
    void Expectations(Operation operation, const std::string& kind, MachineSnapshot& before, MachineSnapshot& after,
                      long long& calls)
    {
        ASSERT_NO_FATAL_FAILURE(Prepare(operation));
        if (operation == Operation::kRecovery) {
            // What the killed install found: the recovery puts it back.
            Reset();
            ASSERT_NO_FATAL_FAILURE(MakeMachineBefore());
            before = Snapshot();
            ASSERT_NO_FATAL_FAILURE(Prepare(operation));
        } else {
            before = Snapshot();
        }
        const Ran ran = RunWith(operation, Fault{kind, 1LL << 40, ERROR_DISK_FULL, false});
        ASSERT_EQ(ran.result.exitCode, 0u) << ran.result.out;
        ASSERT_GT(ran.calls, 0) << "the fault switch counted no call: " << ran.result.out;
        calls = ran.calls;
        after = Snapshot();
        // A recovery that succeeds leaves what was there before the install.
        if (operation == Operation::kRecovery) {
            EXPECT_EQ(after, before);
        }
    }

    // Journals and backups of this test's lock scope that outlived the
    // recovery.
    std::vector<std::string> EngineLeftovers()
    {
        std::vector<std::string> left;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(journal::JournalFolder(), ignored))
            left.push_back("journal " + WideToUtf8(entry.path().filename().wstring()));
        return left;
    }

    std::string Log() const
    {
        std::string text;
        for (const std::string& line : LogLines())
            text += line + "\n";
        return text;
    }

    // One run with `fault`, the recovery, and the checks; false when the
    // operation made fewer calls than the fault's N.
    bool Check(Operation operation, const Fault& fault, const MachineSnapshot& before, const MachineSnapshot& after)
    {
        SCOPED_TRACE(Describe(operation, fault));
        Prepare(operation);
        if (HasFatalFailure())
            return false;
        const Ran ran = RunWith(operation, fault);
        if (fault.call != nullptr && ran.failedCall.find(fault.call) == std::string::npos) {
            ADD_FAILURE() << "the case no longer fails " << fault.call << " but "
                          << (ran.failedCall.empty() ? std::string("no call") : ran.failedCall)
                          << ": its N has moved";
        }
        if (ran.failedCall.empty()) {
            EXPECT_EQ(ran.result.exitCode, 0u) << ran.result.out;
            return false;
        }
        const std::string log = Log();
        const std::string call = ran.failedCall + " [" + Describe(operation, fault) + "]";
        const DWORD exitCode = ran.result.exitCode;
        EXPECT_TRUE(exitCode == 0 || exitCode == kFailed)
            << "failed call " << call << ": exit code " << exitCode << "\n" << ran.result.out;
        const bool named = NamesError(log + ran.result.out, fault.error) || ran.failedCall.find("sqlite3") != std::string::npos;
        if (exitCode != 0) {
            EXPECT_TRUE(named) << "failed call " << call << " is not named\n" << ran.result.out << log;
        }

        const HostResult recovered = Run({L"recover", L"--log", folder / L"recover.log"});
        EXPECT_EQ(recovered.exitCode, 0u) << "failed call " << call << "\n" << recovered.out;
        const MachineSnapshot now = Snapshot();
        // An uninstall (an upgrade's too) logs a command that fails, with
        // the error, and skips it (a deletion is handed on to the common
        // uninstall database for a later retry): by design, it succeeds.
        const bool skipped = exitCode == 0 && named && log.find("DW063") != std::string::npos
            && (operation == Operation::kUninstall || operation == Operation::kUpgrade);
        if (now != before && now != after && !skipped) {
            ADD_FAILURE() << "failed call " << call << ", exit code " << exitCode
                          << ": neither as before nor as after\n"
                          << Differences(now, exitCode == 0 ? after : before) << ran.result.out << log;
        } else if (exitCode == 0 && now != after && !skipped) {
            ADD_FAILURE() << "failed call " << call << ": a success that left the machine as before\n"
                          << ran.result.out;
        }
        EXPECT_EQ(EngineLeftovers(), std::vector<std::string>{}) << "failed call " << call;
        return true;
    }

    // "Error 5 ..." as the engine's error texts begin, "error 5" as the
    // recovery says it, "Error: 5" as the asset messages do.
    static bool NamesError(const std::string& text, DWORD error)
    {
        const std::string number = std::to_string(error);
        for (const char* word : {"Error ", "error ", "Error: "}) {
            const std::string wanted = word + number;
            for (size_t at = text.find(wanted); at != std::string::npos; at = text.find(wanted, at + 1)) {
                const size_t end = at + wanted.size();
                if (end == text.size() || text[end] < '0' || text[end] > '9')
                    return true;
            }
        }
        return false;
    }

    static std::string Differences(const MachineSnapshot& now, const MachineSnapshot& expected)
    {
        std::ostringstream text;
        for (const auto& [name, value] : now) {
            const auto found = expected.find(name);
            if (found == expected.end())
                text << "  more: " << name << "\n";
            else if (found->second != value)
                text << "  changed: " << name << ": " << value.substr(0, 120) << " (expected "
                     << found->second.substr(0, 120) << ")\n";
        }
        for (const auto& [name, value] : expected)
            if (now.find(name) == now.end())
                text << "  missing: " << name << "\n";
        return text.str();
    }

    std::wstring oldCode;
    std::wstring installDir;
    std::wstring registryKey;
    std::wstring variable;
    std::wstring payload;
    std::wstring payload2;
    std::wstring commonDatabase;
    std::string commonBefore;
    bool hadCommon = false;
};

// Faults a full loop found, replayed on every run.
struct Replayed {
    Operation operation;
    Fault fault;
};

const Replayed kReplayed[] = {
    // The uninstall database's folder could not be protected: the uninstall
    // ran nothing and answered success.
    {Operation::kUninstall, {"security", 4, ERROR_PATH_NOT_FOUND, true}},
    // The host's question whether the payload is installed made and
    // protected the uninstall folder, and read a failure there as "no".
    {Operation::kUninstall, {"security", 1, ERROR_DISK_FULL, false}},
    {Operation::kUninstall, {"security", 2, ERROR_ACCESS_DENIED, true}},
    // The disk died as the journal's commit point was written (N counted
    // from the end: the uninstall's second-to-last write): the uninstall
    // answered success, and the recovery put the product back.
    {Operation::kUninstall, {"write", -2, ERROR_IO_DEVICE, true, true}},
    // The uninstalled payload's own database could not be deleted after the
    // commit: the uninstall finished its journal, and the database left
    // behind still said the payload was installed.
    {Operation::kUninstall, {"delete", 1, ERROR_SHARING_VIOLATION, false, false, "DeleteFileW"}},
    // The host could not read the payload's code from Install.db and
    // registered the product without an uninstaller copy (the engine read
    // the same file a moment later).
    {Operation::kInstall, {"any", 1, ERROR_DISK_FULL, false, false, "sqlite3 xOpen"}},
    {Operation::kReinstall, {"any", 2, ERROR_ACCESS_DENIED, false, false, "sqlite3 xRead"}},
    // A reinstall wrote its existing uninstall database in place: a failed
    // commit left SQLite's hot journal beside it, which no journal of ours
    // named; and once the commit was made, a commit point that could not be
    // journalled (the reinstall's second-to-last journal write) still
    // answered success, and the recovery undid the reinstall.
    // (The commit's last write, the third-to-last call to SQLite's files.)
    {Operation::kReinstall, {"database", -3, ERROR_ACCESS_DENIED, true, false, "sqlite3 xWrite"}},
    {Operation::kReinstall, {"write", -2, ERROR_IO_DEVICE, true, true, "WriteFile"}},
    // The copy of the uninstall database a reinstall writes into could not
    // be made, or not moved into place: the messages had no error.
    // (N of their kind counted from the end: the fourth-to-last write, the
    // last move.)
    {Operation::kReinstall, {"write", -4, ERROR_ACCESS_DENIED, false, false, "CopyFileW"}},
    {Operation::kReinstall, {"move", -1, ERROR_ACCESS_DENIED, false, false, "MoveFileExW"}},
    // The asset folder, held by another program, could not be protected:
    // the message named error 5, not the sharing violation.
    {Operation::kInstall, {"any", 65, ERROR_SHARING_VIOLATION, false, false, "CreateFileW"}},
    // The asset's archive could not be opened or read: reported as a
    // damaged archive (error 1392), without the error of the call.
    {Operation::kInstall, {"any", 59, ERROR_ACCESS_DENIED, false, false, "CreateFileW"}},
    {Operation::kInstall, {"any", 60, ERROR_IO_DEVICE, true, false, "ReadFile"}},
    // An extracted file's time could not be set: the install succeeded with
    // the files carrying the moment of the extraction.
    {Operation::kInstall, {"times", 1, ERROR_ACCESS_DENIED, false, false, "SetFileTime"}},
    // Install.db could not be opened, the disk dying: reported as damaged,
    // without the error.
    {Operation::kCache, {"any", 11, ERROR_ACCESS_DENIED, true, false, "SetKernelObjectSecurity"}},
    // A caching run failed once its asset was extracted, the device dying
    // as the cache's folders were made again (the third-to-last folder
    // call): the half cache stayed, named by no journal.
    {Operation::kCache, {"folder", -3, ERROR_ACCESS_DENIED, true, false, "CreateDirectoryW"}},
    // The disk died as a caching run journalled its commit point (its
    // second-to-last journal write): the run answered success, and the
    // recovery removed the cache.
    {Operation::kCache, {"write", -2, ERROR_IO_DEVICE, true, true, "WriteFile"}},
    // A journal's owner could not be read (the file held): the recovery
    // called it someone else's, without the error.
    {Operation::kRecovery, {"any", 10, ERROR_SHARING_VIOLATION, false, false, "GetNamedSecurityInfoW"}},
};

// How many N of each operation a sample tries: spread over the range, the
// errors and both durations in turn.
constexpr long long kSample = 12;

TEST_P(FaultLoopTest, TheMachineIsWholeAfterAnyFailedCall)
{
    const Operation operation = GetParam();
    MachineSnapshot before, after;
    long long calls = 0;
    const char* onlyKind = std::getenv("TEV_FAULT_LOOP_KIND");
    const std::string kind = onlyKind == nullptr || *onlyKind == '\0' ? "any" : onlyKind;
    ASSERT_NO_FATAL_FAILURE(Expectations(operation, kind, before, after, calls));

    // TEV_FAULT_LOOP: "all" every N with every error, once and from then
    // on; "sample" (or unset) a spread of kSample, after the replayed cases.
    // TEV_FAULT_LOOP_KIND: the calls of one kind only (call_faults.h).
    const char* loop = std::getenv("TEV_FAULT_LOOP");
    const std::string mode = loop != nullptr ? loop : "sample";
    std::vector<Fault> faults;
    for (const Replayed& replayed : kReplayed) {
        if (replayed.operation != operation)
            continue;
        Fault fault = replayed.fault;
        // N below 0 counts back from the last call of its kind in a clean run.
        if (fault.at < 0) {
            ASSERT_NO_FATAL_FAILURE(Prepare(operation));
            const Ran counted = RunWith(operation, Fault{fault.kind, 1LL << 40, ERROR_DISK_FULL, false});
            ASSERT_EQ(counted.result.exitCode, 0u) << counted.result.out;
            fault.at += counted.calls + 1;
        }
        faults.push_back(fault);
    }
    if (mode == "all") {
        // TEV_FAULT_LOOP_FROM: the first N, to go on where a stopped loop ended.
        const char* from = std::getenv("TEV_FAULT_LOOP_FROM");
        for (long long n = from != nullptr ? std::max(1LL, std::atoll(from)) : 1; n <= calls; ++n)
            for (const DWORD error : kErrors)
                for (const bool fromThenOn : {false, true})
                    faults.push_back({kind, n, error, fromThenOn});
    } else if (mode == "sample") {
        const long long step = std::max(1LL, calls / kSample);
        long long i = 0;
        for (long long n = 1 + (static_cast<long long>(operation) % step); n <= calls; n += step, ++i)
            faults.push_back({kind, n, kErrors[i % std::size(kErrors)], i % 2 == 1});
    }
    std::cout << Name(operation) << ": " << calls << " calls, " << faults.size() << " runs" << std::endl;
    for (size_t done = 0; done < faults.size(); ++done) {
        Check(operation, faults[done], before, after);
        if (HasFatalFailure())
            return;
        // A long loop tells how far it got, should it be stopped.
        if (mode == "all" && (done + 1) % 500 == 0)
            std::cout << Name(operation) << ": " << done + 1 << " runs done, up to "
                      << Describe(operation, faults[done]) << std::endl;
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, FaultLoopTest,
                         testing::Values(Operation::kInstall, Operation::kReinstall, Operation::kUninstall,
                                         Operation::kUpgrade, Operation::kCache, Operation::kRecovery),
                         [](const testing::TestParamInfo<Operation>& info) { return std::string(Name(info.param)); });

} // namespace

// Files that a running program holds open: what InstallFile, DeleteFile and
// DeleteDirectory leave for the machine's next start, what a rollback and a
// recovery take back, and the system's list of those renames itself. Every
// case here writes that list, one value of the machine: these tests run one
// at a time with the others that write it.

#include "std_library.h"

#include "messages.h"

#include "common/strings.h"
#include "filesystem/restart_operations.h"
#include "journal/journal.h"
#include "journal/recovery.h"
#include "tev/in_use.h"
#include "tev/restart_operations.h"

#include "support/temp_folder.h"

#include <algorithm>
#include <filesystem>
#include <optional>

using namespace stdcommands;

namespace {

const std::string kOldBytes = "old bytes of the running program";
const std::string kNewBytes = "new bytes\r\nof the update";

bool SameText(const std::wstring& a, const std::wstring& b)
{
    return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

// The system's list, each entry as "path > new path" ("!" before a new path
// that replaces, nothing after ">" for a deletion), of the entries that
// lie in `folder`.
std::vector<std::string> ScheduledIn(const std::wstring& folder)
{
    std::vector<RestartOperation> operations;
    DWORD error = 0;
    EXPECT_TRUE(ReadRestartOperations(operations, error)) << error;
    std::vector<std::string> shown;
    for (const RestartOperation& operation : operations) {
        if (operation.path.size() <= folder.size() || !SameText(operation.path.substr(0, folder.size()), folder))
            continue;
        auto relative = [&](const std::wstring& path) {
            return path.empty() ? std::string() : WideToUtf8(path.substr(std::min(path.size(), folder.size() + 1)));
        };
        shown.push_back(relative(operation.path) + " > " + (operation.replaces ? "!" : "")
                        + relative(operation.newPath));
    }
    return shown;
}

// The files of `folder` whose names end with ".tevnew": the new files
// waiting beside the old.
std::vector<std::wstring> WaitingFiles(const std::wstring& folder)
{
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data;
    const HANDLE find = FindFirstFileW((folder + L"\\*.tevnew").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return names;
    do
        names.push_back(folder + L"\\" + data.cFileName);
    while (FindNextFileW(find, &data));
    FindClose(find);
    return names;
}

// Takes what a case left scheduled in its folder off the list, whatever
// the case did: nothing of it may reach a restart another test makes.
class InUseTest : public StdCommandsTest {
protected:
    void TearDown() override { ForgetScheduled(); }

    void ForgetScheduled() const
    {
        std::vector<RestartOperation> operations;
        DWORD error = 0;
        ReadRestartOperations(operations, error);
        const std::wstring root = folder.Path();
        for (const RestartOperation& operation : operations) {
            if (operation.path.size() > root.size() && SameText(operation.path.substr(0, root.size()), root))
                CancelRestartOperation(operation.path, operation.newPath);
        }
    }
};

TEST_F(InUseTest, AHeldTargetIsReplacedAtTheNextStartUnlessRolledBack)
{
    struct Case {
        const char* name;
        InstallMode mode;
        bool rollBack;
    };
    const Case cases[] = {
        {"copied, rolled back", kInstallCopy, true},
        {"copied, committed", kInstallCopy, false},
        // Moving the source over would have to be undone too: it is copied.
        {"moved, rolled back", kInstallMove, true},
    };
    int index = 0;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const std::wstring name = L"tool" + std::to_wstring(index++);
        const std::wstring source = Path(name + L".source"), target = Path(name + L".exe");
        WriteTextFile(source, kNewBytes);
        WriteTextFile(target, kOldBytes);
        HeldFile held(target, FILE_SHARE_READ);
        ASSERT_TRUE(held.IsOpen());

        auto command = One(kInstallFile, {source, target, std::to_wstring(test.mode)});
        ASSERT_TRUE(command);
        log.messages.clear();
        ASSERT_TRUE(command->Perform()) << log.Dump();
        EXPECT_EQ(log.CountCode(code::kFile), 0) << log.Dump();
        EXPECT_EQ(ReadFileBytes(target), kOldBytes);
        EXPECT_EQ(ReadFileBytes(source), kNewBytes);
        const std::vector<std::wstring> waiting = WaitingFiles(folder.Path());
        ASSERT_EQ(waiting.size(), 1u);
        EXPECT_EQ(ReadFileBytes(waiting[0]), kNewBytes);
        const std::string waitingName = WideToUtf8(waiting[0].substr(folder.Path().size() + 1));
        EXPECT_EQ(ScheduledIn(folder.Path()),
                  std::vector<std::string>{waitingName + " > !" + WideToUtf8(name) + ".exe"});
        // An uninstall before the next start removes the waiting file as well.
        std::vector<std::string> rows = UndoRows(*command);
        std::sort(rows.begin(), rows.end());
        std::vector<std::string> expected{"DeleteFile|'" + WideToUtf8(target) + "'",
                                          "DeleteFile|'" + WideToUtf8(waiting[0]) + "'"};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(rows, expected);

        if (test.rollBack) {
            ASSERT_TRUE(command->Rollback()) << log.Dump();
            EXPECT_TRUE(ScheduledIn(folder.Path()).empty());
            EXPECT_TRUE(WaitingFiles(folder.Path()).empty());
        } else {
            ASSERT_TRUE(command->Commit()) << log.Dump();
            EXPECT_EQ(ScheduledIn(folder.Path()).size(), 1u);
            ForgetScheduled();
            DeleteFileW(waiting[0].c_str());
        }
        EXPECT_EQ(ReadFileBytes(target), kOldBytes);
    }
}

TEST_F(InUseTest, AHeldFileIsDeletedAtTheNextStartAndItsFolderWithItUnlessRolledBack)
{
    struct Case {
        const char* name;
        bool somethingElseInTheFolder;
        bool rollBack;
        std::vector<std::string> scheduled;  // after the folder's step
    };
    const Case cases[] = {
        {"alone in its folder, committed", false, false, {"app\\tool.exe > ", "app > "}},
        {"alone in its folder, rolled back", false, true, {"app\\tool.exe > ", "app > "}},
        // The user's own file keeps the folder: its row waits in the common
        // uninstall database, as before.
        {"beside another file", true, false, {"app\\tool.exe > "}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const std::wstring app = Path(L"app"), tool = Path(L"app\\tool.exe");
        ASSERT_TRUE(CreateDirectoryW(app.c_str(), nullptr));
        WriteTextFile(tool, kOldBytes);
        if (test.somethingElseInTheFolder)
            WriteTextFile(Path(L"app\\notes.txt"), "the user's");
        {
            HeldFile held(tool, FILE_SHARE_READ);
            ASSERT_TRUE(held.IsOpen());
            auto file = One(kDeleteFile, {tool});
            auto directory = One(kDeleteDirectory, {app, std::to_wstring(kDeleteDirectoryOwnRow)});
            ASSERT_TRUE(file && directory);
            log.messages.clear();
            ASSERT_TRUE(file->Perform()) << log.Dump();
            EXPECT_EQ(directory->Perform(), !test.somethingElseInTheFolder) << log.Dump();
            EXPECT_EQ(ScheduledIn(folder.Path()), test.scheduled);
            EXPECT_EQ(ReadFileBytes(tool), kOldBytes);
            if (test.rollBack) {
                ASSERT_TRUE(directory->Rollback()) << log.Dump();
                ASSERT_TRUE(file->Rollback()) << log.Dump();
                EXPECT_TRUE(ScheduledIn(folder.Path()).empty());
            } else {
                ASSERT_TRUE(file->Commit());
                ASSERT_TRUE(directory->Commit());
            }
        }
        EXPECT_EQ(ReadFileBytes(tool), kOldBytes);
        ForgetScheduled();
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(app), ignored);
    }
}

// An uninstall while the program ran left the path's deletion for the next
// start; a step that puts something there now takes it back, or the next
// start would take what the step put there.
TEST_F(InUseTest, WhatIsPutWhereADeletionWaitsTakesItBackUntilRolledBack)
{
    struct Case {
        const char* name;
        bool folder;
    };
    const Case cases[] = {{"a file installed over it", false}, {"a folder made there", true}};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const std::wstring path = Path(test.folder ? L"app" : L"tool.exe"), source = Path(L"tool.source");
        if (test.folder)
            ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr));
        else
            WriteTextFile(path, kOldBytes);
        WriteTextFile(source, kNewBytes);
        ASSERT_TRUE(MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
        const std::string name = test.folder ? "app > " : "tool.exe > ";

        auto command = test.folder ? One(kCreateDirectory, {path}) : One(kInstallFile, {source, path, L"0"});
        ASSERT_TRUE(command);
        ASSERT_TRUE(command->Perform()) << log.Dump();
        EXPECT_TRUE(ScheduledIn(folder.Path()).empty());
        if (!test.folder) {
            EXPECT_EQ(ReadFileBytes(path), kNewBytes);
        }
        // The step owns it now: its uninstall removes it.
        EXPECT_EQ(UndoRows(*command).size(), 1u);

        ASSERT_TRUE(command->Rollback()) << log.Dump();
        EXPECT_EQ(ScheduledIn(folder.Path()), std::vector<std::string>{name});
        EXPECT_TRUE(test.folder ? FileExists(path) : ReadFileBytes(path) == kOldBytes);
        ForgetScheduled();
    }
}

// An upgrade while the program ran left its new file waiting to replace
// the target at the next start; a newer file installed before that start
// takes the replacement back, or the start would put the older one over it.
TEST_F(InUseTest, ANewerFileTakesBackAWaitingReplacementUntilRolledBack)
{
    struct Case {
        const char* name;
        bool heldAgain;  // the program still runs: the newer file waits in turn
        bool rollBack;
    };
    const Case cases[] = {
        {"installed, kept", false, false},
        {"installed, rolled back", false, true},
        {"waiting in turn, kept", true, false},
        {"waiting in turn, rolled back", true, true},
    };
    const std::string kNewerBytes = "the newer file";
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const std::wstring target = Path(L"tool.exe"), earlier = Path(L"tool.exe.0badf00d.tevnew");
        const std::wstring source = Path(L"tool.source");
        WriteTextFile(target, kOldBytes);
        WriteTextFile(earlier, kNewBytes);
        WriteTextFile(source, kNewerBytes);
        ASSERT_TRUE(
            MoveFileExW(earlier.c_str(), target.c_str(), MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING));
        const std::vector<std::string> earlierSchedule{"tool.exe.0badf00d.tevnew > !tool.exe"};
        {
            std::optional<HeldFile> held;
            if (test.heldAgain)
                held.emplace(target, FILE_SHARE_READ);
            auto command = One(kInstallFile, {source, target, L"0"});
            ASSERT_TRUE(command);
            log.messages.clear();
            ASSERT_TRUE(command->Perform()) << log.Dump();
            const std::vector<std::string> scheduled = ScheduledIn(folder.Path());
            EXPECT_TRUE(std::find(scheduled.begin(), scheduled.end(), earlierSchedule[0]) == scheduled.end());
            EXPECT_EQ(scheduled.size(), test.heldAgain ? 1u : 0u);
            EXPECT_EQ(ReadFileBytes(target), test.heldAgain ? kOldBytes : kNewerBytes);
            // A rollback needs it until the step is kept.
            EXPECT_EQ(ReadFileBytes(earlier), kNewBytes);
            if (test.rollBack) {
                ASSERT_TRUE(command->Rollback()) << log.Dump();
                EXPECT_EQ(ScheduledIn(folder.Path()), earlierSchedule);
                EXPECT_EQ(ReadFileBytes(earlier), kNewBytes);
                EXPECT_EQ(ReadFileBytes(target), kOldBytes);
            } else {
                ASSERT_TRUE(command->Commit()) << log.Dump();
                EXPECT_FALSE(FileExists(earlier));
                EXPECT_EQ(ScheduledIn(folder.Path()).size(), test.heldAgain ? 1u : 0u);
            }
        }
        ForgetScheduled();
        for (const std::wstring& file : WaitingFiles(folder.Path()))
            DeleteFileW(file.c_str());
        DeleteFileW(target.c_str());
    }
}

TEST_F(InUseTest, TakingOneOffTheListLeavesTheOthersInTheirOrder)
{
    const std::wstring a = Path(L"a.txt"), b = Path(L"b.txt"), c = Path(L"c.txt"), d = Path(L"d.txt");
    for (const std::wstring& file : {a, b, c})
        WriteTextFile(file, "x");
    struct Case {
        const char* name;
        std::wstring path, newPath;
        std::vector<std::string> left;
    };
    const Case cases[] = {
        {"a deletion first", a, L"", {"b.txt > !d.txt", "c.txt > "}},
        {"a replacement between", b, d, {"a.txt > ", "c.txt > "}},
        {"a deletion last", c, L"", {"a.txt > ", "b.txt > !d.txt"}},
        {"a deletion that is a rename", b, L"", {"a.txt > ", "b.txt > !d.txt", "c.txt > "}},
        {"what is not there", d, L"", {"a.txt > ", "b.txt > !d.txt", "c.txt > "}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        ASSERT_TRUE(MoveFileExW(a.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
        ASSERT_TRUE(MoveFileExW(b.c_str(), d.c_str(), MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING));
        ASSERT_TRUE(MoveFileExW(c.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
        EXPECT_EQ(TEVCancelAtRestart(test.path.c_str(), test.newPath.c_str()), 0u);
        EXPECT_EQ(ScheduledIn(folder.Path()), test.left);
        ForgetScheduled();
        EXPECT_TRUE(ScheduledIn(folder.Path()).empty());
    }
}

// Whether an operation ends with a restart required follows what it
// scheduled and is still on the list at its end.
TEST_F(InUseTest, ARestartIsRequiredForWhatTheOperationLeftOnTheList)
{
    const std::wstring tool = Path(L"tool.exe"), other = Path(L"other.dll");
    WriteTextFile(tool, kOldBytes);
    WriteTextFile(other, kOldBytes);
    struct Case {
        const char* name;
        bool noted;
        bool scheduled;
        bool takenBack;
        bool required;
    };
    const Case cases[] = {
        {"scheduled", true, true, false, true},
        {"scheduled and taken back", true, true, true, false},
        {"named but never scheduled", true, false, false, false},
        // What an earlier operation left is its own restart.
        {"left by an earlier operation", false, true, false, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        ForgetNotedRestartOperations();
        // Another path's schedule of this operation, taken back, counts for nothing.
        NoteRestartOperation(other, L"");
        ASSERT_TRUE(MoveFileExW(other.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
        ASSERT_EQ(CancelRestartOperation(other, L""), 0u);
        if (test.noted)
            NoteRestartOperation(tool, L"");
        if (test.scheduled) {
            ASSERT_TRUE(MoveFileExW(tool.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
        }
        if (test.takenBack) {
            ASSERT_EQ(CancelRestartOperation(tool, L""), 0u);
        }
        EXPECT_EQ(NotedRestartOperationsLeft(), test.required);
        ForgetScheduled();
    }
    ForgetNotedRestartOperations();
    EXPECT_FALSE(NotedRestartOperationsLeft());
}

TEST_F(InUseTest, ARecoveryTakesBackWhatTheOperationScheduled)
{
    const std::wstring target = Path(L"tool.exe"), waiting = Path(L"tool.exe.0badf00d.tevnew");
    const std::wstring held = Path(L"held.dll");
    WriteTextFile(target, kOldBytes);
    WriteTextFile(waiting, kNewBytes);
    WriteTextFile(held, kOldBytes);
    ASSERT_TRUE(MoveFileExW(waiting.c_str(), target.c_str(), MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING));
    ASSERT_TRUE(MoveFileExW(held.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    const std::wstring journalPath = Path(L"op.journal");
    std::string text = journal::EncodeEntry({journal::kBegin, {L"install of TEST"}});
    // A deletion an earlier uninstall left, taken back by this operation.
    const std::wstring earlier = Path(L"earlier.dll");
    WriteTextFile(earlier, kOldBytes);
    // And a replacement an earlier upgrade left, taken back by a newer file.
    const std::wstring upgraded = Path(L"upgraded.dll"), earlierNew = Path(L"upgraded.dll.0badcafe.tevnew");
    WriteTextFile(upgraded, kOldBytes);
    WriteTextFile(earlierNew, kNewBytes);
    const std::vector<journal::Entry> entries{{journal::kAtRestartTakenBack, {earlier}},
                                              {journal::kAtRestartTakenBack, {earlierNew, upgraded}},
                                              {journal::kFile, {waiting}},
                                              {journal::kAtRestart, {waiting, target}},
                                              {journal::kAtRestart, {held, L""}}};
    for (const journal::Entry& entry : entries)
        text += journal::EncodeEntry(entry);
    WriteTextFile(journalPath, text);

    RecoveryOutcome outcome;
    ASSERT_TRUE(RecoverJournalFile(log, journalPath, outcome)) << log.Dump();
    EXPECT_TRUE(outcome.failures.empty());
    EXPECT_EQ(ScheduledIn(folder.Path()),
              (std::vector<std::string>{"upgraded.dll.0badcafe.tevnew > !upgraded.dll", "earlier.dll > "}));
    EXPECT_FALSE(FileExists(waiting));
    EXPECT_EQ(ReadFileBytes(target), kOldBytes);
    EXPECT_EQ(ReadFileBytes(held), kOldBytes);
}

} // namespace

// The engine's question, as a setup window answers it: the steps ask the
// host through TEVEngine.dll, loaded here as into a host.
class AskedInUseTest : public InUseTest {
protected:
    void SetUp() override
    {
        InUseTest::SetUp();
        engine = LoadLibraryW(L"TEVEngine.dll");
        ASSERT_NE(engine, nullptr) << GetLastError();
        setHandler = reinterpret_cast<decltype(&TEVEngineSetInUseHandler)>(
            reinterpret_cast<void (*)()>(GetProcAddress(engine, "TEVEngineSetInUseHandler")));
        ASSERT_NE(setHandler, nullptr);
    }
    void TearDown() override
    {
        if (setHandler != nullptr)
            setHandler(nullptr, nullptr);
        if (engine != nullptr)
            FreeLibrary(engine);
        InUseTest::TearDown();
    }

    // Answers from a list, the file freed before the answer that says so.
    struct Host {
        std::vector<int32_t> answers;
        size_t freeBefore = SIZE_MAX;  // the question before whose answer the program closes
        std::optional<HeldFile>* held = nullptr;
        std::vector<std::wstring> asked;

        static int32_t Answer(const wchar_t* path, const wchar_t* programs, void* context)
        {
            Host& host = *static_cast<Host*>(context);
            EXPECT_NE(programs, nullptr);
            const size_t index = host.asked.size();
            host.asked.push_back(path);
            if (index == host.freeBefore)
                host.held->reset();
            return index < host.answers.size() ? host.answers[index] : TEVInUseSchedule;
        }
    };

    HMODULE engine = nullptr;
    decltype(&TEVEngineSetInUseHandler) setHandler = nullptr;
};

TEST_F(AskedInUseTest, TheStepTriesAgainWhileTheHostSaysRetryAndSchedulesOtherwise)
{
    struct Case {
        const char* name;
        bool handler;
        std::vector<int32_t> answers;
        size_t freeBefore;
        size_t asked;
        bool scheduled;
    };
    const Case cases[] = {
        {"no handler: scheduled unasked", false, {}, SIZE_MAX, 0, true},
        {"continue at once", true, {TEVInUseSchedule}, SIZE_MAX, 1, true},
        {"retry while still held, then continue", true, {TEVInUseRetry, TEVInUseSchedule}, SIZE_MAX, 2, true},
        {"retry after the program closed", true, {TEVInUseRetry, TEVInUseRetry}, 1, 2, false},
        // Only TEVInUseRetry tries again: an unknown answer cannot loop.
        {"an answer of its own schedules", true, {7}, SIZE_MAX, 1, true},
    };
    int index = 0;
    for (const Case& test : cases) {
        for (const bool uninstall : {false, true}) {
            SCOPED_TRACE(std::string(test.name) + (uninstall ? ", DeleteFile" : ", InstallFile"));
            const std::wstring name = L"tool" + std::to_wstring(index++);
            const std::wstring source = Path(name + L".source"), target = Path(name + L".exe");
            WriteTextFile(source, kNewBytes);
            WriteTextFile(target, kOldBytes);
            std::optional<HeldFile> held(std::in_place, target, FILE_SHARE_READ);
            ASSERT_TRUE(held->IsOpen());
            Host host{test.answers, test.freeBefore, &held, {}};
            setHandler(test.handler ? &Host::Answer : nullptr, &host);

            auto command = uninstall ? One(kDeleteFile, {target})
                                     : One(kInstallFile, {source, target, std::to_wstring(kInstallCopy)});
            ASSERT_TRUE(command);
            log.messages.clear();
            ASSERT_TRUE(command->Perform()) << log.Dump();
            EXPECT_EQ(host.asked, std::vector<std::wstring>(test.asked, target));
            EXPECT_EQ(ScheduledIn(folder.Path()).size(), test.scheduled ? 1u : 0u);
            if (test.scheduled)
                EXPECT_EQ(ReadFileBytes(target), kOldBytes);
            else if (uninstall)
                EXPECT_EQ(GetFileAttributesW(target.c_str()), INVALID_FILE_ATTRIBUTES);
            else
                EXPECT_EQ(ReadFileBytes(target), kNewBytes);
            ASSERT_TRUE(command->Rollback()) << log.Dump();
            EXPECT_TRUE(ScheduledIn(folder.Path()).empty());
            EXPECT_EQ(ReadFileBytes(target), kOldBytes);
        }
    }
}

// A command library for tests: what each command does comes from its
// argument columns, and every call is written to a journal. Built against
// the public headers (include/tev) alone, like any command library.

#include "test_commands.h"
#include "tev/library.h"

#include <windows.h>

#include <atomic>
#include <stdexcept>

namespace {

// TestJournal hands out the address of this vector, so the tests work on the same object as the
// library. The pointer is good only while the library stays loaded.
ProbeJournal journal;
ProbeThrowList throwing;
TEVController* currentController = nullptr;
LogAppender* currentLogger = nullptr;

// Looks for the bare call first, then for the call with the name. With "Perform B" in the list,
// command B throws "Perform of B threw" and command A passes; with "Perform" alone both throw.
// Without a name only the bare call can match.
void ThrowIfAsked(const std::string& call, const std::string& name = "")
{
    if (throwing.count(call) != 0 || (!name.empty() && throwing.count(call + " " + name) != 0))
        throw std::runtime_error(name.empty() ? call + " threw" : call + " of " + name + " threw");
}

// Console control events that reached the process since a command began
// to watch them; each is passed on to the handlers registered before.
std::atomic<int> controlEvents{0};

// Windows runs console handlers on a thread of their own, which is why the counter is atomic.
// FALSE means "not handled", so the next handler gets the event too.
BOOL WINAPI CountControlEvent(DWORD)
{
    ++controlEvents;
    return FALSE;
}

// Waits at most two minutes, so that a lost event fails a test instead of
// hanging it.
template <typename Condition>
bool AwaitCondition(Condition done)
{
    const ULONGLONG until = GetTickCount64() + 120000;
    // The condition is tested before the clock, so one that already holds answers true without any
    // sleep.
    while (!done()) {
        if (GetTickCount64() > until)
            return false;
        Sleep(1);
    }
    return true;
}

// Each wide unit is cut down to one char, so only ASCII text comes through unchanged. Code that
// opens a path takes it from the wide arguments instead.
std::string Narrow(const std::wstring& text)
{
    return std::string(text.begin(), text.end());
}

// A column past the end of the row reads as empty, so a short row gets the default of every column
// it leaves out.
std::string Argument(const std::vector<std::wstring>& arguments, size_t index)
{
    return index < arguments.size() ? Narrow(arguments[index]) : std::string();
}

class ProbeCommand : public TEVCommand {
public:
    ProbeCommand(LogAppender& logger, const std::vector<std::wstring>& arguments, int index)
        : TEVCommand(logger), arguments(arguments)
    {
        name = Argument(arguments, kProbeName);
        // With the name "A" and a count of 3 the objects are called A, A#1 and A#2, which keeps
        // their journal entries apart.
        if (index > 0)
            name += "#" + std::to_string(index);
        // One handler serves all commands of the library, since a second registration would count
        // each event twice. The flag stays false when registering fails, so the next such command
        // tries again.
        static bool watching = false;
        if (Argument(arguments, kProbePerform) == "until-cancelled" && !watching)
            watching = SetConsoleCtrlHandler(CountControlEvent, TRUE) != FALSE;
    }
    ~ProbeCommand() override
    {
        journal.push_back("delete " + name);
        ThrowIfAsked("delete", name);
    }

    std::string GetCommandName() override
    {
        ThrowIfAsked("GetCommandName", name);
        return name;
    }

    void SetInstallSequenceNumber(uint32_t sequenceNumber) override
    {
        // Throws before the base class is called, so a refused number is not passed on to it.
        ThrowIfAsked("SetInstallSequenceNumber", name);
        TEVCommand::SetInstallSequenceNumber(sequenceNumber);
    }

    using TEVCommand::GetUnistallDBQueryString;
    bool GetUnistallDBQueryString(std::list<UninstallDBQuery>& queries) override
    {
        ThrowIfAsked("GetUnistallDBQueryString", name);
        std::string rows = Argument(arguments, kProbeUninstall);
        if (rows.empty())
            return false;
        // For "t|1;;u|2" the first row ends at 3 and gives {t, 1}; start moves to 5, and the
        // second row runs to the end, 8, and gives {u, 2}. Start is then 10 and the loop ends. A
        // row without a bar is all table name, with empty values.
        for (size_t start = 0; start <= rows.size();) {
            size_t end = rows.find(";;", start);
            if (end == std::string::npos)
                end = rows.size();
            const std::string row = rows.substr(start, end - start);
            const size_t bar = row.find('|');
            queries.push_back({row.substr(0, bar), bar == std::string::npos ? "" : row.substr(bar + 1)});
            start = end + 2;
        }
        return true;
    }

    bool DoPerform() override
    {
        // The step runs to its end first, so a throw from the list comes after the journal entry
        // and after any wait. Rollback and commit do not consult the list; they throw only through
        // their columns.
        const bool answer = Step("perform", kProbePerform);
        ThrowIfAsked("Perform", name);
        return answer;
    }
    bool DoRollback() override { return Step("rollback", kProbeRollback); }
    bool DoCommit() override { return Step("commit", kProbeCommit); }

private:
    // As a library that loads a helper by its name alone would: the process's
    // search decides where it comes from.
    bool LoadByName(const std::wstring& library)
    {
        const HMODULE module = LoadLibraryW(library.c_str());
        wchar_t path[MAX_PATH] = {};
        if (module != nullptr)
            GetModuleFileNameW(module, path, MAX_PATH);
        GetLogger().LogMessage(3, "probe " + name + (module != nullptr ? " loaded " + Narrow(path) : " loaded nothing"));
        // Succeeds even when nothing was loaded: the outcome is told by the log message alone.
        return true;
    }

    bool Step(const std::string& step, ProbeArgument behaviour)
    {
        // Written before the behaviour is chosen, so a step that throws, fails or times out still
        // leaves its entry, such as "perform A 3".
        journal.push_back(step + " " + name + " " + std::to_string(GetInstallSequenceNumber()));
        const std::string message = Argument(arguments, kProbeMessage);
        if (!message.empty())
            GetLogger().LogMessage(3, message + " " + step);
        const std::string what = Argument(arguments, behaviour);
        const std::wstring kUntilExists = L"until-exists:";
        // rfind with position 0 can match only at the start, so this is a prefix test. The path is
        // then cut from the wide argument, where the prefix is 13 units long as well.
        if (what.rfind("until-exists:", 0) == 0) {
            const std::wstring path = arguments[behaviour].substr(kUntilExists.size());
            return AwaitCondition([&] { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; });
        }
        if (what.rfind("load:", 0) == 0)
            return LoadByName(arguments[behaviour].substr(5));
        if (what == "throw")
            throw std::runtime_error(step + " of " + name + " threw");
        // An int is not a std::exception, so only a handler for any type catches it.
        if (what == "throw-unknown")
            throw 7;
        // Without a controller from SetTEVController the condition cannot hold, and the step fails
        // after the time limit.
        if (what == "until-cancelled")
            return AwaitCondition([] { return currentController != nullptr && !currentController->ShouldContinue(); });
        // Events are counted only once a command whose perform column is "until-cancelled" has
        // been constructed, because that constructor registers the handler.
        if (what == "until-second-ctrl-c")
            return AwaitCondition([] { return controlEvents >= 2; });
        return what != "fail";
    }

    std::vector<std::wstring> arguments;
    std::string name;
};

// Deletes nothing itself: it only looks whether the path is gone, so a test makes it fail by
// leaving something there.
class DeletionCommand : public TEVCommand {
public:
    DeletionCommand(LogAppender& logger, const std::vector<std::wstring>& arguments, size_t pathIndex)
        : TEVCommand(logger), path(pathIndex < arguments.size() ? arguments[pathIndex] : std::wstring())
    {
    }
    std::string GetCommandName() override { return "Delete " + Narrow(path); }
    bool DoPerform() override
    {
        const bool gone = GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES;
        journal.push_back(std::string(gone ? "deleted " : "cannot delete ") + Narrow(path));
        return gone;
    }
    bool DoRollback() override { return true; }
    bool DoCommit() override { return true; }

private:
    std::wstring path;
};

} // namespace

// The objects are made with new and not deleted here, so they pass to the caller through the
// vector. The two deletion numbers return early and ignore the count, status and throw list; every
// other number makes probe commands.
extern "C" __declspec(dllexport) int32_t GetCommandObject(int32_t number, std::vector<std::wstring>& arguments,
                                                          LogAppender* logger, TEVProperty*,
                                                          std::vector<TEVCommand*>& commands)
{
    journal.push_back("GetCommandObject " + std::to_string(number) + " " + Argument(arguments, kProbeName));
    if (number == kDeletionAtFirst || number == kDeletionAtSecond) {
        commands.push_back(new DeletionCommand(*logger, arguments, number == kDeletionAtFirst ? 0 : 1));
        return 0;
    }
    const std::string count = Argument(arguments, kProbeCount);
    const int objects = count.empty() ? 1 : std::stoi(count);
    for (int index = 0; index < objects; ++index)
        commands.push_back(new ProbeCommand(*logger, arguments, index));
    // Comes after the objects are in the vector, so the caller is left with commands to dispose of
    // although the call failed. A non-zero status has the same effect.
    ThrowIfAsked("GetCommandObject", Argument(arguments, kProbeName));
    const std::string status = Argument(arguments, kProbeStatus);
    return status.empty() ? 0 : std::stoi(status);
}

extern "C" __declspec(dllexport) void SetTEVController(TEVController* controller)
{
    journal.push_back("SetTEVController");
    ThrowIfAsked("SetTEVController");
    // Reached only when no throw was asked for; otherwise the earlier pointer stays in use.
    currentController = controller;
}

extern "C" __declspec(dllexport) void SetLogger(LogAppender* logger)
{
    journal.push_back("SetLogger");
    ThrowIfAsked("SetLogger");
    currentLogger = logger;
}

extern "C" __declspec(dllexport) ProbeJournal* TestJournal()
{
    return &journal;
}

extern "C" __declspec(dllexport) ProbeThrowList* TestThrows()
{
    return &throwing;
}

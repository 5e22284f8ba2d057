#include "restart_schedule.h"

#include "journal_client.h"

#include "tev/in_use.h"
#include "tev/restart_operations.h"

#include <windows.h>
#include <objbase.h>
#include <restartmanager.h>

#include <cwchar>
#include <mutex>
#include <set>
#include <vector>

namespace stdcommands {

namespace {

// The deletions this process scheduled, in lower case.
class ScheduledDeletions {
public:
    static ScheduledDeletions& Get()
    {
        static ScheduledDeletions deletions;
        return deletions;
    }

    void Add(const std::wstring& path)
    {
        const std::lock_guard<std::mutex> hold(mutex);
        paths.insert(Lowered(path));
    }

    void Remove(const std::wstring& path)
    {
        const std::lock_guard<std::mutex> hold(mutex);
        paths.erase(Lowered(path));
    }

    bool Contains(const std::wstring& path)
    {
        const std::lock_guard<std::mutex> hold(mutex);
        return paths.count(Lowered(path)) != 0;
    }

private:
    static std::wstring Lowered(std::wstring text)
    {
        CharLowerBuffW(text.data(), static_cast<DWORD>(text.size()));
        return text;
    }

    std::mutex mutex;
    std::set<std::wstring> paths;
};

// A Restart Manager session, ended however the question ends.
struct RestartManagerSession {
    DWORD handle = 0;
    bool started = false;
    ~RestartManagerSession()
    {
        if (started)
            RmEndSession(handle);
    }
};

} // namespace

bool IsHeldOpen(unsigned long error)
{
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

bool AskedToRetry(const std::wstring& path)
{
    return TEVAskInUse(path.c_str(), ProgramsHolding(path).c_str()) == TEVInUseRetry;
}

std::wstring ProgramsHolding(const std::wstring& path)
{
    RestartManagerSession session;
    WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
    if (RmStartSession(&session.handle, 0, key) != ERROR_SUCCESS)
        return {};
    session.started = true;
    LPCWSTR files[] = {path.c_str()};
    if (RmRegisterResources(session.handle, 1, files, 0, nullptr, 0, nullptr) != ERROR_SUCCESS)
        return {};
    std::vector<RM_PROCESS_INFO> processes;
    UINT needed = 0;
    UINT count = 0;
    DWORD reasons = 0;
    // The list may grow between the two questions: asked again then.
    for (int attempt = 0; attempt < 3; ++attempt) {
        count = static_cast<UINT>(processes.size());
        const DWORD answer =
            RmGetList(session.handle, &needed, &count, processes.empty() ? nullptr : processes.data(), &reasons);
        if (answer == ERROR_SUCCESS)
            break;
        if (answer != ERROR_MORE_DATA)
            return {};
        processes.resize(needed);
        count = 0;
    }
    std::wstring names;
    for (UINT i = 0; i < count && i < processes.size(); ++i) {
        if (!names.empty())
            names += L", ";
        names += processes[i].strAppName;
        names += L" (process " + std::to_wstring(processes[i].Process.dwProcessId) + L")";
    }
    return names;
}

std::wstring SiblingName(const std::wstring& target)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        GUID guid;
        if (FAILED(CoCreateGuid(&guid)))
            return {};
        wchar_t digits[16];
        std::swprintf(digits, std::size(digits), L"%08lx", static_cast<unsigned long>(guid.Data1));
        const std::wstring name = target + L"." + digits + L".tevnew";
        if (GetFileAttributesW(name.c_str()) == INVALID_FILE_ATTRIBUTES && GetLastError() == ERROR_FILE_NOT_FOUND)
            return name;
    }
    return {};
}

bool RestartSchedule::Schedule(const std::wstring& from, const std::wstring& to, unsigned long& error)
{
    if (!JournalRestartScheduled(from, to, error))
        return false;
    const DWORD flags = MOVEFILE_DELAY_UNTIL_REBOOT | (to.empty() ? 0 : MOVEFILE_REPLACE_EXISTING);
    if (!MoveFileExW(from.c_str(), to.empty() ? nullptr : to.c_str(), flags)) {
        error = GetLastError();
        return false;
    }
    path = from;
    newPath = to;
    scheduled = true;
    if (to.empty())
        ScheduledDeletions::Get().Add(from);
    return true;
}

bool RestartSchedule::Cancel(unsigned long& error)
{
    if (!scheduled)
        return true;
    error = TEVCancelAtRestart(path.c_str(), newPath.c_str());
    if (error != 0)
        return false;
    scheduled = false;
    if (newPath.empty())
        ScheduledDeletions::Get().Remove(path);
    return true;
}

bool TakenBackDeletion::TakeBack(const std::wstring& taken, unsigned long& error)
{
    if (TEVIsScheduledAtRestart(taken.c_str(), nullptr) == 0)
        return true;
    if (!JournalRestartTakenBack(taken, {}, error))
        return false;
    error = TEVCancelAtRestart(taken.c_str(), nullptr);
    if (error != 0)
        return false;
    path = taken;
    takenBack = true;
    ScheduledDeletions::Get().Remove(taken);
    return true;
}

bool TakenBackDeletion::PutBack(unsigned long& error)
{
    if (!takenBack)
        return true;
    if (!MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
        error = GetLastError();
        return false;
    }
    takenBack = false;
    ScheduledDeletions::Get().Add(path);
    return true;
}

bool TakenBackReplacement::TakeBack(const std::wstring& taken, unsigned long& error)
{
    const uint32_t length = TEVReplacementAtRestart(taken.c_str(), nullptr, 0);
    if (length == 0)
        return true;
    std::wstring found(length + 1, L'\0');
    if (TEVReplacementAtRestart(taken.c_str(), found.data(), length + 1) != length) {
        error = ERROR_INVALID_DATA;
        return false;
    }
    found.resize(length);
    if (!JournalRestartTakenBack(found, taken, error))
        return false;
    error = TEVCancelAtRestart(found.c_str(), taken.c_str());
    if (error != 0)
        return false;
    waiting = found;
    target = taken;
    takenBack = true;
    return true;
}

bool TakenBackReplacement::PutBack(unsigned long& error)
{
    if (!takenBack)
        return true;
    if (!MoveFileExW(waiting.c_str(), target.c_str(), MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING)) {
        error = GetLastError();
        return false;
    }
    takenBack = false;
    waiting.clear();
    return true;
}

bool TakenBackReplacement::RemoveWaitingFile(unsigned long& error)
{
    if (!takenBack)
        return true;
    SetFileAttributesW(waiting.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (!DeleteFileW(waiting.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
        error = GetLastError();
        return false;
    }
    takenBack = false;
    return true;
}

bool DeletedAtRestart(const std::wstring& path)
{
    return ScheduledDeletions::Get().Contains(path);
}

} // namespace stdcommands

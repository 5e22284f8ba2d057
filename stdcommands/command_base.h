#pragma once

#include "moved_aside.h"
#include "restart_schedule.h"
#include "shared_items.h"

#include "tev/library.h"

#include <string>

namespace stdcommands {

// What every command of this library promises the engine:
//   DoPerform   true: the change is made and what undoes it is remembered;
//               false: the reason is logged and nothing of the change is left.
//   DoRollback  undoes exactly what DoPerform did, last change first.
//   DoCommit    lets go of what only a rollback would have needed.
class StdCommand : public TEVCommand {
public:
    StdCommand(LogAppender& logger, const char* command, const std::wstring& subject);

    std::string GetCommandName() override { return name; }

private:
    std::string name;
};

// A deletion that first moves its target aside: a rollback moves it back, a
// commit leaves it to the engine's clean-up of the backup folder. A target
// that other payloads share stays (shared_items.h).
class MoveAsideCommand : public StdCommand {
public:
    // A path below `installDir` is moved, and moved back, only when no link
    // lies on the way to it from there.
    MoveAsideCommand(LogAppender& logger, const char* command, std::wstring path, std::wstring installDir);

    // The target is counted as shared by `payload`.
    void CountShares(const std::wstring& payload) { share = SharedItem(payload, SharedKind::Path, path); }

    bool DoPerform() override;
    bool DoRollback() override;
    bool DoCommit() override;

protected:
    // The deletion itself, once no other payload needs the target.
    virtual bool DeleteTarget() = 0;

    enum class Target { Present, Gone, Unreadable };
    // Whether the target is there, with its attributes; a missing target
    // and one that cannot be examined are logged here, the second with
    // `failure`, a format that takes the path and the system's error text.
    Target ExamineTarget(const char* failureCode, const wchar_t* failure, unsigned long& attributes);
    enum class AtRestart { Never, WhenHeldOpen };
    // Moves `path` aside; a failure is logged with `failure`, a format that
    // takes the path and the system's error text. With WhenHeldOpen, a
    // target that a program holds open is deleted at the system's next
    // start instead (restart_schedule.h), and the step succeeds.
    bool MoveTargetAside(const char* code, const wchar_t* failure, AtRestart atRestart = AtRestart::Never);
    // Schedules the deletion of `path` for the next start, logging `done`
    // (which takes the path and who holds it) or the failure.
    bool DeleteAtRestart(const char* code, const wchar_t* failure, const wchar_t* done);

    std::wstring path;
    std::wstring installDir;
    MovedAside backup;
    RestartSchedule deletion;
    SharedItem share;
};

// The system's text for the calling thread's last error.
std::wstring LastErrorText();

// False, with the link logged at `level` with `code`, when a link lies
// below `installDir` on the way to `path` (FindLinkBelowInstallFolder).
bool NoLinkOnTheWay(LogAppender& logger, int level, const char* code, const std::wstring& installDir,
                    const std::wstring& path);

} // namespace stdcommands

#pragma once

// A file that a running program holds open (without delete sharing) can
// be neither replaced nor deleted while the program runs. Instead of
// failing the step, and with it the whole operation, the library leaves
// the change to the system's next start:
//
//   replaced   the new file is written beside the old one, under a name
//              of its own in the same folder (SiblingName), and renamed
//              over it at the next start;
//   deleted    the file is deleted at the next start; so is a folder of
//              the payload's that holds nothing but such files.
//
// Life of one RestartSchedule:
//   empty --Schedule--> scheduled: journalled first (TEVJournalRestartScheduled),
//                       then on the system's list (MoveFileExW with
//                       MOVEFILE_DELAY_UNTIL_REBOOT)
//   scheduled --Cancel--> empty: off the system's list (a rollback)
//   scheduled --commit--> stays for the next start; the operation ends
//                         with a restart required
// The system's list is taken as the truth: a Cancel removes the pair from
// it, since MoveFileExW has no way to take one back.

#include <string>

namespace stdcommands {

// Whether `error` says the file is held open by someone: a sharing or lock
// violation.
bool IsHeldOpen(unsigned long error);

// The programs that hold `path` open, as the system's Restart Manager
// names them ("Name (process 123)", separated by ", "); empty when it names
// none (Wine's never does) or is not there.
std::wstring ProgramsHolding(const std::wstring& path);

// Whether the host's person, asked about `path` held open by the programs
// ProgramsHolding names, closed them and wants the step tried again now
// (tev/in_use.h); false, to schedule, when nobody is asked.
bool AskedToRetry(const std::wstring& path);

// A name beside `target`, in its folder, that nothing has: "<target>.<8 hex
// digits>.tevnew". Empty when none can be made.
std::wstring SiblingName(const std::wstring& target);

class RestartSchedule {
public:
    RestartSchedule() = default;
    RestartSchedule(const RestartSchedule&) = delete;
    RestartSchedule& operator=(const RestartSchedule&) = delete;

    // Schedules the rename of `path` to `newPath`, replacing what is there,
    // or the deletion of `path` when `newPath` is empty. False with the
    // system's code in `error` when the journal entry or the schedule
    // cannot be written; then nothing is scheduled.
    bool Schedule(const std::wstring& path, const std::wstring& newPath, unsigned long& error);
    // Takes it off the system's list; true when nothing of it is left.
    bool Cancel(unsigned long& error);

    bool IsScheduled() const { return scheduled; }

private:
    std::wstring path;
    std::wstring newPath;
    bool scheduled = false;
};

// A deletion of `path` at the next start, scheduled by an earlier step or
// operation (an uninstall while the program ran), that a step putting
// something at `path` now takes back: the next start would delete what
// the step put there.
class TakenBackDeletion {
public:
    // True when none was scheduled, or it is journalled and off the list
    // now; false with the system's code in `error` otherwise.
    bool TakeBack(const std::wstring& path, unsigned long& error);
    // Schedules it again (a rollback); true when there was nothing to do.
    bool PutBack(unsigned long& error);
    bool IsTakenBack() const { return takenBack; }

private:
    std::wstring path;
    bool takenBack = false;
};

// A replacement of `target` at the next start, scheduled by an earlier step
// or operation (an upgrade while the program ran), that a step putting a
// newer file at `target` now takes back: the next start would put the
// older new file back over it. The file waiting for the rename stays until
// the step is kept, since a rollback schedules the rename again.
//   none --TakeBack--> taken back: journalled first, then off the list
//   taken back --PutBack--> none: on the list again (a rollback)
//   taken back --RemoveWaitingFile--> done: the waiting file is gone
class TakenBackReplacement {
public:
    // True when none was scheduled, or it is journalled and off the list
    // now; false with the system's code in `error` otherwise.
    bool TakeBack(const std::wstring& target, unsigned long& error);
    bool PutBack(unsigned long& error);
    // Once the step is kept. True when there was nothing to remove.
    bool RemoveWaitingFile(unsigned long& error);
    const std::wstring& WaitingFile() const { return waiting; }

private:
    std::wstring waiting;
    std::wstring target;
    bool takenBack = false;
};

// Whether this process scheduled the deletion of `path` (letter case
// ignored) and has not taken it back: a folder that holds nothing else can
// go at the next start with it.
bool DeletedAtRestart(const std::wstring& path);

} // namespace stdcommands

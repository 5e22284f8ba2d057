#pragma once

// One payload operation at a time on the machine. The uninstall databases,
// the common uninstall database, and the temporary, backup and uninstall
// folders are shared by every operation of every process, so each
// operation holds a machine-wide mutex from just after OperationStarted
// until its backup clean-up has run.
//
//   FREE -> HELD        [Acquire: the mutex was free, came free while
//                        waiting, or this thread holds it already]
//   FREE -> TAKEN_OVER  [Acquire: its owner died holding it (WAIT_ABANDONED)]
//   FREE -> FREE        [Acquire: busy and no wait allowed, the time ran out,
//                        the controller asked to stop, or a system failure]
//   HELD, TAKEN_OVER -> FREE  [destructor]
//
// A Windows mutex counts the holds of its owning thread, so an operation
// run while the same thread holds the lock already (a host that took it
// ahead of the operation) passes at once and keeps it held for the host.
//
// The mutex is named in the Global\ namespace. The test build
// (engine/test_switches.h) reads a lock scope from
// TEV_TESTS_PRIVATE_LOCK_SCOPE and appends it to the name and to the
// journals' folder, so that test processes running side by side each have
// a lock of their own. It must be a plain name (the rules of a payload
// code): anything else is refused, and no operation runs under it.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

class LogAppender;
class TEVController;

class OperationLock {
public:
    enum class Outcome { Taken, Busy, Cancelled, Failed };

    OperationLock() = default;
    ~OperationLock();
    OperationLock(const OperationLock&) = delete;
    OperationLock& operator=(const OperationLock&) = delete;

    // Takes the lock, waiting at most `waitSeconds` (none: without limit)
    // while asking `controller` between short waits whether to go on.
    // Busy: another operation holds it and the wait allowed has run out.
    // Every outcome but a free lock taken is logged here, once.
    Outcome Acquire(TEVController& controller, LogAppender& logger, std::optional<uint32_t> waitSeconds);

    bool Held() const { return held; }
    // The previous owner ended without releasing the lock.
    bool TookOver() const { return tookOver; }

    // The mutex's name, with the test scope when one is set.
    static std::wstring Name();
    // The test scope; empty outside tests. Whatever only the lock's holder
    // may touch (the journals) is kept apart per scope too. An unusable
    // scope counts as none: no lock is taken under it.
    static std::wstring Scope();

private:
    bool Open(LogAppender& logger, const std::wstring& name);
    Outcome Take(LogAppender& logger, DWORD waitResult);

    HANDLE mutex = nullptr;
    bool held = false;
    bool tookOver = false;
};

#pragma once

// One payload operation at a time. The uninstall databases, the common
// uninstall database, and the temporary, backup and uninstall folders are
// shared by every operation of every process, so each operation holds a
// mutex from just after OperationStarted until its backup clean-up has run.
//
//   FREE -> HELD        [Acquire: the mutex was free, came free while
//                        waiting, or this thread holds it already]
//   FREE -> TAKEN_OVER  [Acquire: its owner died holding it (WAIT_ABANDONED)]
//   FREE -> FREE        [Acquire: busy and no wait allowed, the time ran out,
//                        the controller asked to stop, the name is taken by
//                        something else, or a system failure]
//   HELD, TAKEN_OVER -> FREE  [destructor]
//
// A Windows mutex counts the holds of its owning thread, so an operation
// run while the same thread holds the lock already (a host that took it
// ahead of the operation) passes at once and keeps it held for the host.
//
// Whose lock. Holding a mutex takes nothing but SYNCHRONIZE, so a lock that
// anybody may open is a lock anybody may hold, keeping every install out.
//
// - The machine's lock: the mutex "TEVEngine\PayloadOperation" in a private
//   namespace bound to the Administrators group, whose descriptor and the
//   mutex's give administrators and the system alone any access. Nobody
//   else can open that namespace or make one of that boundary first.
// - An account's lock: the same, bound to the account's SID, for that
//   account and the system alone.
//
// Where the system has no private namespaces (Wine), a mutex gets a plain
// name, "Global\TEVEngine.PayloadOperation" (".<SID>" after it for an
// account's), with the same descriptor and its holder as owner. Then
// anybody can make the name first. What is found under it is taken for the
// lock only when it is a mutex owned by its holders (administrators or the
// system; the account or the system) whose access list lets in nobody
// else; anything else (another kind of object, another owner, access for
// others) is refused and named (DW097), instead of being waited for as an
// operation.
//
// Per-user and per-machine operations. An operation whose token has the
// Administrators group enabled takes the machine's lock and the lock of
// the account it runs as, both in one wait (so in no order, and without a
// deadlock); an operation without administrator rights (a filtered token
// under UAC, an ordinary account) takes its account's alone, since it
// cannot open the machine's.
// - One account's operations, per-user or per-machine, share the account's
//   profile folders and registry: they exclude each other by the account's
//   lock.
// - The machine's operations share the engine's folders in
//   [VeltoCommon]\Installers (uninstall databases, the common uninstall
//   database, journals): they exclude each other by the machine's lock. A
//   per-user operation of another account does not wait for them; those
//   folders only administrators may change, so if it reaches them it fails
//   on its access rights rather than racing them.
// - The journals, which an operation holding its lock takes for those of
//   dead operations and recovers, are kept apart: a per-user operation's go
//   to a folder named after its account's SID below the machine's journal
//   folder (Scope()), so that no per-user operation recovers the journal of
//   a machine's operation that runs, nor the other way round.

// Tests. The test build (engine/test_switches.h) reads a lock scope from
// TEV_TESTS_PRIVATE_LOCK_SCOPE and appends it to the lock's name and to
// the journals' folder, so that test processes running side by side each
// have a lock of their own. It must be a plain name (the rules of a payload
// code): anything else is refused, and no operation runs under it.

#include "tev/handles.h"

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
    // The mutex's name as it was opened, in its namespace (the machine's for
    // an administrator, else the account's); empty before.
    const std::wstring& Name() const { return First().name; }
    HANDLE Mutex() const { return First().mutex.get(); }
    HANDLE AccountMutex() const { return account.mutex.get(); }

    // Whether this system has private namespaces; without them the locks
    // have plain names.
    static bool PrivateNamespaces();
    // "Global\TEVEngine.PayloadOperation" for an administrator, with ".<SID>"
    // for an ordinary user, with the test scope of the calling thread.
    static std::wstring PlainName();
    // The folder name that keeps the journals of the calling thread's lock
    // apart: the account's SID without administrator rights, the test scope
    // in tests (both, joined by a dot); empty for the machine's operations.
    // An unusable test scope counts as none: no lock is taken under it.
    static std::wstring Scope();

private:
    struct NamespaceClose {
        void operator()(HANDLE space) const { ClosePrivateNamespace(space, 0); }
    };
    using Namespace = std::unique_ptr<void, NamespaceClose>;
    struct Lock {
        Namespace space;  // declared first: closed after the mutex
        tev::FileHandle mutex;
        std::wstring name;
    };

    bool Open(LogAppender& logger);
    bool OpenLock(LogAppender& logger, bool machineLock, Lock& lock);
    Outcome Take(LogAppender& logger, DWORD waitResult);
    DWORD Wait(DWORD milliseconds) const;
    const Lock& First() const { return machine.mutex ? machine : account; }

    Lock machine;  // an administrator's operations only
    Lock account;
    bool held = false;
    bool tookOver = false;
};

#pragma once

// What a host includes to run payload operations through TEVEngine.dll.
//
// One payload operation runs at a time on the machine: right after
// OperationStarted each operation takes a machine-wide lock, held until
// its end. While another operation holds it, the operation logs DW090 once
// at level 2 and waits, asking ShouldContinue about ten times a second. An
// operation that ends without the lock (the controller asked to stop, or
// the lock cannot be had, DW093) has changed nothing: the host hears
// OperationFinished(false) and the export answers false. When the previous
// owner died holding the lock, it is taken over and DW092 logged at level 2.
// A host that must not wait, or wants to look at the machine under the same
// hold as its operation, takes the lock first: TEVEngineAcquireOperationLock.

#include "tev/api.h"
#include "tev/controller.h"
#include "tev/log_appender.h"
#include "tev/property_map.h"
#include "tev/toolchain.h"

#include <cstdint>
#include <string>
#include <vector>

// Runs one operation on the payload at `payloadLocation` (a folder holding
// Install.db, or a ".zip" / ".dmg" payload file beside it). The property
// "installMode" selects "Reinstall" or "Uninstall"; anything else installs.
// `upgradeCodes` name older payloads that are uninstalled first. Every
// message goes to `logAppender`; true when the operation succeeded.
extern "C" TEV_API bool TEVEngineDoPayloadOperation(TEVController& controller, LogAppender& logAppender,
                                                    const std::wstring& payloadLocation,
                                                    const PropertyMap& properties,
                                                    const std::vector<std::wstring>& upgradeCodes);

// Runs one operation on the installed payload known by `payloadCode`,
// uninstalling it unless "installMode" says "Reinstall".
extern "C" TEV_API bool TEVEngineDoPayloadOperation2(TEVController& controller, LogAppender& logAppender,
                                                     const std::wstring& payloadCode,
                                                     const PropertyMap& properties);

// Whether the operation that last returned from TEVEngineDoPayloadOperation
// or TEVEngineDoPayloadOperation2 in this process succeeded with part of
// its work left for the machine's next start: a file that a running
// program held open is replaced, or deleted, only then (DW098 logged at
// level 2). It follows what the operation itself scheduled (named with
// TEVJournalRestartScheduled, also when no journal is kept) and is still on
// the system's list when it ends: what a later step of it took back does
// not count, nor what earlier operations left. False after a failed
// operation, whose rollback took back what it had scheduled. The engine never restarts the machine: the host tells
// its user, or answers ERROR_SUCCESS_REBOOT_REQUIRED (3010) to the program
// that started it.
extern "C" TEV_API bool TEVEngineRestartRequired();

// Whether a payload is installed on this machine, that is whether the
// uninstall database of its code exists; it runs no operation and changes
// nothing else. A non-empty `payloadCode` names the payload. An empty one
// asks for the payload at `payloadLocation`: its code is read as an install
// would read it (the property "veltoCode", else its Install.db, with
// `properties` as the operation would get them) and stored in
// `payloadCode`, which stays empty when no code can be read. Every message
// goes to `logAppender`.
extern "C" TEV_API bool TEVEngineIsPayloadInstalled(LogAppender& logAppender, const std::wstring& payloadLocation,
                                                    const PropertyMap& properties, std::wstring& payloadCode);

// The machine's payload operation lock, taken by a host ahead of the
// operations it is to cover: an export called on the same thread while the
// host holds it goes ahead at once, and another operation, in any process,
// waits until the host releases it. Between the two the host may look at
// the machine (TEVEngineIsPayloadInstalled) knowing that no operation
// changes it meanwhile.
struct TEVOperationLock;

enum TEVOperationLockAnswer : int32_t {
    TEVOperationLockTaken = 0,      // `lock` holds it; release it with TEVEngineReleaseOperationLock
    TEVOperationLockBusy = 1,       // another operation held it for the whole wait allowed (DW091)
    TEVOperationLockCancelled = 2,  // ShouldContinue answered false while waiting
    TEVOperationLockFailed = 3,     // the system refused the lock (DW093)
};

// Takes the lock for the calling thread. `waitSeconds` 0 does not wait, a
// negative value waits without limit, any other waits at most that many
// seconds; while waiting DW090 is logged once and `controller` is asked
// ShouldContinue about ten times a second (it hears nothing else). `lock`
// is set only when the answer is TEVOperationLockTaken.
extern "C" TEV_API int32_t TEVEngineAcquireOperationLock(TEVController& controller, LogAppender& logAppender,
                                                         int32_t waitSeconds, TEVOperationLock*& lock);

// Releases a lock that TEVEngineAcquireOperationLock took, on the thread
// that took it; null does nothing.
extern "C" TEV_API void TEVEngineReleaseOperationLock(TEVOperationLock* lock);

// What TEVEngineRecover did.
struct TEVRecoveryReport {
    int32_t rolledBack = 0;  // interrupted operations rolled back whole
    int32_t completed = 0;   // interrupted operations completed after their commit point
    // Each step that could not be done, named; its journal stays for the
    // next recovery (a step of a library that keeps no journal is named once).
    std::vector<std::wstring> failures;
    // Backups that no journal names, listed or (with `discard`) left out
    // because they were removed.
    std::vector<std::wstring> orphans;
};

// Finishes the operations whose process died before their end, as every
// operation does first, and does nothing else: each is rolled back when it
// stopped before its commit point (the moment its uninstall database was
// published) and completed after it. Takes the machine's operation lock
// without waiting (false, nothing done, when another operation holds it).
// With `discard` the backups that no journal names are removed. True when
// the lock was had; every step is logged to `logAppender`.
extern "C" TEV_API bool TEVEngineRecover(LogAppender& logAppender, bool discard, TEVRecoveryReport& report);

// The toolchain tag the engine was built with (tev/toolchain.h). A host
// built with another toolchain must not call the other exports: compare
// this with TEV_TOOLCHAIN_TAG first.
extern "C" TEV_API const char* TEVEngineToolchainTag();

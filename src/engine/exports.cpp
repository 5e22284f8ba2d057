#include "tev/engine.h"
#include "tev/in_use.h"

#include "database/payload_database.h"
#include "engine/operation_lock.h"
#include "engine/tev_engine.h"
#include "filesystem/file_operations.h"
#include "filesystem/path.h"
#include "filesystem/restart_operations.h"
#include "journal/recovery.h"
#include "logging/message_codes.h"
#include "logging/messages.h"

#include <exception>
#include <memory>
#include <mutex>
#include <optional>

namespace {

// The query performs nothing, so there is nothing to cancel or report.
class QueryController : public TEVController {
public:
    bool ShouldContinue() override { return true; }
    void OperationStarted() override {}
    void ReportProgress(double) override {}
    void OperationFinished(bool) override {}
};

} // namespace

namespace {

// The answer of TEVEngineRestartRequired: one export call runs at a time.
bool lastOperationRequiresRestart = false;

bool Finish(TEVEngine& engine, bool result)
{
    lastOperationRequiresRestart = result && engine.restartRequired;
    return result;
}

} // namespace

// Handle the host keeps while it owns the lock; deleting it destroys the OperationLock inside,
// which gives the lock up.
struct TEVOperationLock {
    OperationLock lock;
};

bool TEVEngineDoPayloadOperation(TEVController& controller, LogAppender& logAppender,
                                 const std::wstring& payloadLocation, const PropertyMap& properties,
                                 const std::vector<std::wstring>& upgradeCodes)
{
    lastOperationRequiresRestart = false;
    ForgetNotedRestartOperations();
    TEVEngineWin engine(&controller, logAppender, payloadLocation, properties, upgradeCodes);
    return Finish(engine, engine.DoPayloadOperation());
}

bool TEVEngineDoPayloadOperation2(TEVController& controller, LogAppender& logAppender,
                                  const std::wstring& payloadCode, const PropertyMap& properties)
{
    lastOperationRequiresRestart = false;
    ForgetNotedRestartOperations();
    TEVEngineWin engine(&controller, logAppender, payloadCode, properties);
    return Finish(engine, engine.DoPayloadOperation());
}

bool TEVEngineRestartRequired()
{
    return lastOperationRequiresRestart;
}

bool TEVEngineIsPayloadInstalled(LogAppender& logAppender, const std::wstring& payloadLocation,
                                 const PropertyMap& properties, std::wstring& payloadCode)
{
    QueryController controller;
    TEVEngineWin engine(&controller, logAppender, payloadLocation, properties, {});
    // Whatever "installMode" says, the code of a payload location is read from its Install.db.
    engine.mode = Install;
    engine.payloadCode = payloadCode;
    try {
        std::wstring code;
        if (payloadCode.empty() && (!engine.SetDeterminedProperties() || !engine.GetPayloadCode(code, true)))
            return false;
        if (payloadCode.empty())
            payloadCode = code;
        // Asking makes no folder: one that cannot be made or protected at
        // the moment still holds the answer; one reached through a link
        // holds none.
        const std::wstring path = UninstallDatabasePathOf(payloadCode);
        return !path.empty() && FindLinkToEngineFolder(FileSystemPath(path).GetParent()).empty()
            && Exists(FileSystemPath(path));
    } catch (const std::exception& error) {
        // An undeterminable folder token in the code's value, as the operation would meet it.
        engine.logger->LogCodeFormat(level::kHandled, code::DW013, text::kInstalledStateUnknown,
                                     error.what());
        return false;
    }
}

int32_t TEVEngineAcquireOperationLock(TEVController& controller, LogAppender& logAppender, int32_t waitSeconds,
                                      TEVOperationLock*& lock)
{
    auto taken = std::make_unique<TEVOperationLock>();
    // A negative wait becomes nullopt, the same unlimited wait DoPayloadOperation uses; 30 becomes
    // a limit of 30 seconds, and 0 stays 0.
    const std::optional<uint32_t> wait =
        waitSeconds < 0 ? std::nullopt : std::optional<uint32_t>(static_cast<uint32_t>(waitSeconds));
    switch (taken->lock.Acquire(controller, logAppender, wait)) {
    case OperationLock::Outcome::Taken:
        // Ownership passes to the host only here; on every other outcome `taken` deletes the
        // handle and `lock` keeps its old value.
        lock = taken.release();
        return TEVOperationLockTaken;
    case OperationLock::Outcome::Busy: return TEVOperationLockBusy;
    case OperationLock::Outcome::Cancelled: return TEVOperationLockCancelled;
    case OperationLock::Outcome::Failed: break;
    }
    return TEVOperationLockFailed;
}

void TEVEngineReleaseOperationLock(TEVOperationLock* lock)
{
    // Null is accepted, since deleting it does nothing.
    delete lock;
}

bool TEVEngineRecover(LogAppender& logAppender, bool discard, TEVRecoveryReport& report)
{
    QueryController controller;
    OperationLock lock;
    // A running operation's journal must not be undone, so recovery needs the lock; with a wait of
    // 0 it gives up instead, leaving `report` untouched.
    if (lock.Acquire(controller, logAppender, 0u) != OperationLock::Outcome::Taken)
        return false;
    const RecoveryOutcome outcome = RecoverJournals(logAppender, discard ? Orphans::Discard : Orphans::List);
    report.rolledBack = outcome.rolledBack;
    report.completed = outcome.completed;
    report.failures = outcome.failures;
    report.orphans = outcome.orphans;
    // True says that recovery ran, not that all of it succeeded: `failures` tells that.
    return true;
}

namespace {

// Set on the host's thread, read on the engine's while an operation runs.
std::mutex inUseGuard;
TEVInUseHandler inUseHandler = nullptr;
void* inUseContext = nullptr;

} // namespace

extern "C" TEV_API void TEVEngineSetInUseHandler(TEVInUseHandler handler, void* context)
{
    std::lock_guard<std::mutex> lock(inUseGuard);
    inUseHandler = handler;
    inUseContext = context;
}

extern "C" TEV_API int32_t TEVEngineAskInUse(const wchar_t* path, const wchar_t* programs)
{
    TEVInUseHandler handler = nullptr;
    void* context = nullptr;
    {
        std::lock_guard<std::mutex> lock(inUseGuard);
        handler = inUseHandler;
        context = inUseContext;
    }
    // The handler may take as long as the person does: it is not called
    // under the lock.
    if (handler == nullptr)
        return TEVInUseSchedule;
    return handler(path != nullptr ? path : L"", programs != nullptr ? programs : L"", context)
        == TEVInUseRetry ? TEVInUseRetry : TEVInUseSchedule;
}

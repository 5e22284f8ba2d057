#include "engine/operation_lock.h"

#include "filesystem/file_operations.h"
#include "logging/message_codes.h"
#include "tev/controller.h"
#include "tev/log_appender.h"

#include <algorithm>
#include <iterator>

namespace {

constexpr wchar_t kMutexName[] = L"Global\\TEVEngine.PayloadOperation";
constexpr wchar_t kScopeVariable[] = L"TEV_TESTS_PRIVATE_LOCK_SCOPE";
// Between two slices the controller is asked whether to go on, so a cancel
// is seen within this time.
constexpr DWORD kSliceMilliseconds = 100;

std::wstring ScopeVariable()
{
    wchar_t value[128];
    const DWORD length = GetEnvironmentVariableW(kScopeVariable, value, static_cast<DWORD>(std::size(value)));
    return length > 0 && length < std::size(value) ? std::wstring(value, length) : std::wstring();
}

} // namespace

OperationLock::~OperationLock()
{
    if (held)
        ReleaseMutex(mutex);
    if (mutex != nullptr)
        CloseHandle(mutex);
}

std::wstring OperationLock::Scope()
{
    return ScopeVariable();
}

std::wstring OperationLock::Name()
{
    const std::wstring scope = ScopeVariable();
    return scope.empty() ? kMutexName : kMutexName + (L"." + scope);
}

OperationLock::Outcome OperationLock::Acquire(TEVController& controller, LogAppender& logger,
                                              std::optional<uint32_t> waitSeconds)
{
    const std::wstring name = Name();
    if (!Open(logger, name))
        return Outcome::Failed;
    DWORD wait = WaitForSingleObject(mutex, 0);
    if (wait != WAIT_TIMEOUT)
        return Take(logger, wait);

    if (waitSeconds == 0u) {
        logger.LogCode(level::kFatal, code::DW091,
                       "Another payload operation is running on this machine; this one does not wait for it.");
        return Outcome::Busy;
    }
    if (waitSeconds)
        logger.LogCodeFormat(level::kHandled, code::DW090,
                             "Another payload operation is running on this machine; waiting for it to end "
                             "(at most %u s).",
                             *waitSeconds);
    else
        logger.LogCode(level::kHandled, code::DW090,
                       "Another payload operation is running on this machine; waiting for it to end.");

    const ULONGLONG deadline = GetTickCount64() + (waitSeconds ? *waitSeconds : 0) * 1000ull;
    while (wait == WAIT_TIMEOUT) {
        if (!controller.ShouldContinue()) {
            logger.LogMessage(level::kProgress,
                              "Termination request received; no longer waiting for the other payload operation.");
            return Outcome::Cancelled;
        }
        DWORD slice = kSliceMilliseconds;
        if (waitSeconds) {
            const ULONGLONG now = GetTickCount64();
            if (now >= deadline) {
                logger.LogCodeFormat(level::kFatal, code::DW091,
                                     "Another payload operation is still running on this machine after %u s; "
                                     "giving up.",
                                     *waitSeconds);
                return Outcome::Busy;
            }
            slice = static_cast<DWORD>(std::min<ULONGLONG>(slice, deadline - now));
        }
        wait = WaitForSingleObject(mutex, slice);
    }
    if (wait == WAIT_OBJECT_0)
        logger.LogMessage(level::kProgress, "The other payload operation has ended; this one goes on.");
    return Take(logger, wait);
}

bool OperationLock::Open(LogAppender& logger, const std::wstring& name)
{
    if (mutex == nullptr)
        mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    if (mutex == nullptr) {
        logger.LogCodeFormatWide(level::kFatal, code::DW093, L"Cannot open the payload operation lock %ls: %ls",
                                 name.c_str(), GetLastErrorText().c_str());
        return false;
    }
    return true;
}

OperationLock::Outcome OperationLock::Take(LogAppender& logger, DWORD waitResult)
{
    if (waitResult == WAIT_OBJECT_0) {
        held = true;
        return Outcome::Taken;
    }
    if (waitResult == WAIT_ABANDONED) {
        held = true;
        tookOver = true;
        logger.LogCode(level::kHandled, code::DW092,
                       "The payload operation that held this machine's lock ended without releasing it; taking the "
                       "lock over. What that operation changed may be left half done.");
        return Outcome::Taken;
    }
    logger.LogCodeFormatWide(level::kFatal, code::DW093, L"Cannot take the payload operation lock %ls: %ls",
                             Name().c_str(), GetLastErrorText().c_str());
    return Outcome::Failed;
}

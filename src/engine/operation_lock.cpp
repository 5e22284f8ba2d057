#include "engine/operation_lock.h"

#include "engine/test_switches.h"
#include "filesystem/file_operations.h"
#include "logging/message_codes.h"
#include "logging/messages.h"
#include "tev/controller.h"
#include "tev/log_appender.h"
#include "tev/payload_code.h"

#include <algorithm>
#include <iterator>

namespace {

constexpr wchar_t kMutexName[] = L"Global\\TEVEngine.PayloadOperation";
// Between two slices the controller is asked whether to go on, so a cancel
// is seen within this time.
constexpr DWORD kSliceMilliseconds = 100;

// The test scope when it is set and a plain name; `fault` says why not.
std::wstring ScopeVariable(std::string* fault = nullptr)
{
    const std::optional<std::wstring> scope = TestLockScopeSwitch();
    if (!scope)
        return {};
    std::string why = PayloadCodeFault(*scope);
    if (why.empty())
        return *scope;
    if (fault != nullptr)
        *fault = std::move(why);
    return {};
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
        logger.LogCode(level::kFatal, code::DW091, text::kLockBusy);
        return Outcome::Busy;
    }
    if (waitSeconds)
        logger.LogCodeFormat(level::kHandled, code::DW090, text::kLockWaitingAtMost, *waitSeconds);
    else
        logger.LogCode(level::kHandled, code::DW090, text::kLockWaiting);

    const ULONGLONG deadline = GetTickCount64() + (waitSeconds ? *waitSeconds : 0) * 1000ull;
    while (wait == WAIT_TIMEOUT) {
        if (!controller.ShouldContinue()) {
            logger.LogMessage(level::kProgress, text::kLockWaitCancelled);
            return Outcome::Cancelled;
        }
        DWORD slice = kSliceMilliseconds;
        if (waitSeconds) {
            const ULONGLONG now = GetTickCount64();
            if (now >= deadline) {
                logger.LogCodeFormat(level::kFatal, code::DW091, text::kLockGivingUp, *waitSeconds);
                return Outcome::Busy;
            }
            slice = static_cast<DWORD>(std::min<ULONGLONG>(slice, deadline - now));
        }
        wait = WaitForSingleObject(mutex, slice);
    }
    if (wait == WAIT_OBJECT_0)
        logger.LogMessage(level::kProgress, text::kLockReleased);
    return Take(logger, wait);
}

bool OperationLock::Open(LogAppender& logger, const std::wstring& name)
{
    std::string fault;
    ScopeVariable(&fault);
    if (!fault.empty()) {
        const std::wstring value = TestLockScopeSwitch().value_or(L"");
        logger.LogCodeFormatWide(level::kFatal, code::DW093, text::kLockScopeNotAName, value.c_str(),
                                 std::wstring(fault.begin(), fault.end()).c_str());
        return false;
    }
    if (mutex == nullptr)
        mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    if (mutex == nullptr) {
        logger.LogCodeFormatWide(level::kFatal, code::DW093, text::kLockNotOpened,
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
        logger.LogCode(level::kHandled, code::DW092, text::kLockAbandoned);
        return Outcome::Taken;
    }
    logger.LogCodeFormatWide(level::kFatal, code::DW093, text::kLockNotTaken,
                             Name().c_str(), GetLastErrorText().c_str());
    return Outcome::Failed;
}

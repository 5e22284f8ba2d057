#include "engine/operation_lock.h"

#include "engine/test_switches.h"
#include "filesystem/file_operations.h"
#include "filesystem/permissions.h"
#include "logging/message_codes.h"
#include "logging/messages.h"
#include "tev/controller.h"
#include "tev/log_appender.h"
#include "tev/payload_code.h"

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <iterator>
#include <vector>

namespace {

constexpr wchar_t kPlainPrefix[] = L"Global\\TEVEngine.PayloadOperation";
constexpr wchar_t kMutexName[] = L"PayloadOperation";
constexpr wchar_t kMachineBoundary[] = L"TEVEngine.Administrators";
constexpr wchar_t kMachineNamespace[] = L"TEVEngine";
constexpr wchar_t kAccountBoundary[] = L"TEVEngine.Account";
constexpr wchar_t kAccountNamespace[] = L"TEVEngineAccount";
// Between two slices the controller is asked whether to go on, so a cancel
// is seen within this time.
constexpr DWORD kSliceMilliseconds = 100;

using Sid = std::vector<BYTE>;

bool SameSid(PSID a, const Sid& b)
{
    return a != nullptr && !b.empty() && IsValidSid(a) && EqualSid(a, const_cast<BYTE*>(b.data()));
}

// The calling thread's, which tests set to an ordinary user's.
bool RunsAsAdministrator()
{
    Sid administrators = WellKnownSid(WinBuiltinAdministratorsSid);
    BOOL member = FALSE;
    return !administrators.empty() && CheckTokenMembership(nullptr, administrators.data(), &member) && member;
}

Sid AccountSid()
{
    HANDLE raw = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &raw)
        && !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw))
        return {};
    const tev::FileHandle token(raw);
    return TokenUserSid(token.get());
}

std::wstring SidText(PSID sid)
{
    wchar_t* raw = nullptr;
    if (sid == nullptr || !ConvertSidToStringSidW(sid, &raw))
        return L"?";
    const tev::LocalMemory<wchar_t> text(raw);
    return text.get();
}

// "DOMAIN\name (S-1-...)", or the SID alone when it names no account.
std::wstring AccountName(PSID sid)
{
    wchar_t account[256];
    wchar_t domain[256];
    DWORD accountSize = static_cast<DWORD>(std::size(account));
    DWORD domainSize = static_cast<DWORD>(std::size(domain));
    SID_NAME_USE use;
    if (!LookupAccountSidW(nullptr, sid, account, &accountSize, domain, &domainSize, &use))
        return SidText(sid);
    const std::wstring qualified = domainSize > 0 ? std::wstring(domain) + L"\\" + account : std::wstring(account);
    return qualified + L" (" + SidText(sid) + L")";
}

// Who may hold one lock: administrators and the system (the machine's), or
// one account and the system (the account's).
struct Holders {
    bool machine = true;
    Sid account;
    Sid administrators = WellKnownSid(WinBuiltinAdministratorsSid);
    Sid system = WellKnownSid(WinLocalSystemSid);

    const Sid& Owner() const { return machine ? administrators : account; }
    bool MayHold(PSID sid) const { return SameSid(sid, system) || SameSid(sid, Owner()); }
    // Owner and access list: nothing for anybody else, not even SYNCHRONIZE.
    // An account's lock bears the medium integrity label, so that the
    // account's processes without elevation may open it when an elevated
    // one made it.
    std::wstring Descriptor() const
    {
        const std::wstring owner = machine ? L"BA" : SidText(const_cast<BYTE*>(account.data()));
        return L"O:" + owner + L"D:P(A;;GA;;;" + owner + L")(A;;GA;;;SY)" + (machine ? L"" : L"S:(ML;;NW;;;ME)");
    }
};

// The test scope when it is set and usable; `fault` says why not.
std::optional<std::wstring> TestScope(std::string* fault = nullptr)
{
    std::optional<std::wstring> scope = TestLockScopeSwitch();
    if (!scope)
        return std::nullopt;
    std::string why = PayloadCodeFault(*scope);
    if (why.empty())
        return scope;
    if (fault != nullptr)
        *fault = std::move(why);
    return std::nullopt;
}

std::wstring WithTestScope(std::wstring name)
{
    if (const std::optional<std::wstring> scope = TestScope())
        name += L"." + *scope;
    return name;
}

// What lies under the lock's name when it is not a mutex.
std::wstring KindOfObject(const std::wstring& name)
{
    struct Kind {
        const wchar_t* what;
        HANDLE (*open)(const wchar_t*);
    };
    static const Kind kinds[] = {
        {L"an event", [](const wchar_t* n) { return OpenEventW(SYNCHRONIZE, FALSE, n); }},
        {L"a semaphore", [](const wchar_t* n) { return OpenSemaphoreW(SYNCHRONIZE, FALSE, n); }},
        {L"a waitable timer", [](const wchar_t* n) { return OpenWaitableTimerW(SYNCHRONIZE, FALSE, n); }},
        {L"a file mapping", [](const wchar_t* n) { return OpenFileMappingW(FILE_MAP_READ, FALSE, n); }},
        {L"a job object", [](const wchar_t* n) { return OpenJobObjectW(JOB_OBJECT_QUERY, FALSE, n); }},
    };
    for (const Kind& kind : kinds) {
        if (const tev::FileHandle found{kind.open(name.c_str())})
            return kind.what;
    }
    return L"an object of another kind";
}

// Why the mutex found under the lock's name is nobody's lock; empty when it
// is one that only its holders can open.
std::wstring ForeignMutex(HANDLE mutex, const Holders& holders)
{
    PSID owner = nullptr;
    PACL access = nullptr;
    PSECURITY_DESCRIPTOR raw = nullptr;
    const DWORD read = GetSecurityInfo(mutex, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                       &owner, nullptr, &access, nullptr, &raw);
    const tev::LocalMemory<void> descriptor(raw);
    if (read != ERROR_SUCCESS) {
        SetLastError(read);
        return L"a mutex whose owner cannot be read (" + GetLastErrorText() + L")";
    }
    if (owner == nullptr)
        return L"a mutex without an owner";
    if (!holders.MayHold(owner))
        return L"a mutex owned by " + AccountName(owner);
    if (access == nullptr)
        return L"a mutex that everybody may open";
    for (DWORD index = 0; index < access->AceCount; ++index) {
        ACE_HEADER* header = nullptr;
        if (!GetAce(access, index, reinterpret_cast<void**>(&header)))
            continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            if (header->AceType == ACCESS_DENIED_ACE_TYPE)
                continue;
            return L"a mutex with an access list of unusual entries";
        }
        const PSID grantee = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(header)->SidStart;
        if (!holders.MayHold(grantee))
            return L"a mutex that " + AccountName(grantee) + L" may open too";
    }
    return {};
}

} // namespace

OperationLock::~OperationLock()
{
    if (held) {
        for (Lock* lock : {&machine, &account}) {
            if (lock->mutex)
                ReleaseMutex(lock->mutex.get());
        }
    }
}

bool OperationLock::PrivateNamespaces()
{
    const HANDLE boundary = CreateBoundaryDescriptorW(kMachineBoundary, 0);
    if (boundary == nullptr)
        return false;
    DeleteBoundaryDescriptor(boundary);
    return true;
}

std::wstring OperationLock::PlainName()
{
    std::wstring plain = kPlainPrefix;
    if (!RunsAsAdministrator())
        plain += L"." + SidText(AccountSid().data());
    return WithTestScope(plain);
}

std::wstring OperationLock::Scope()
{
    std::wstring scope;
    if (!RunsAsAdministrator())
        scope = SidText(AccountSid().data());
    if (const std::optional<std::wstring> test = TestScope())
        scope += (scope.empty() ? L"" : L".") + *test;
    return scope;
}

OperationLock::Outcome OperationLock::Acquire(TEVController& controller, LogAppender& logger,
                                              std::optional<uint32_t> waitSeconds)
{
    if (!Open(logger))
        return Outcome::Failed;
    DWORD wait = Wait(0);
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
        wait = Wait(slice);
    }
    if (wait == WAIT_OBJECT_0)
        logger.LogMessage(level::kProgress, text::kLockReleased);
    return Take(logger, wait);
}

// Both locks or none: a wait for all takes them at once, so two operations
// never hold one each while waiting for the other's.
DWORD OperationLock::Wait(DWORD milliseconds) const
{
    HANDLE handles[2];
    DWORD count = 0;
    for (const Lock* lock : {&machine, &account}) {
        if (lock->mutex)
            handles[count++] = lock->mutex.get();
    }
    const DWORD result = WaitForMultipleObjects(count, handles, TRUE, milliseconds);
    // Which of them was abandoned does not matter: the operation that held
    // them both, or the account's, died.
    return result >= WAIT_ABANDONED_0 && result < WAIT_ABANDONED_0 + count ? WAIT_ABANDONED : result;
}

bool OperationLock::Open(LogAppender& logger)
{
    if (account.mutex)
        return true;
    std::string fault;
    if (!TestScope(&fault) && !fault.empty()) {
        const std::wstring value = TestLockScopeSwitch().value_or(L"");
        logger.LogCodeFormatWide(level::kFatal, code::DW093, text::kLockScopeNotAName, value.c_str(),
                                 std::wstring(fault.begin(), fault.end()).c_str());
        return false;
    }
    if (RunsAsAdministrator() && !OpenLock(logger, true, machine))
        return false;
    if (!OpenLock(logger, false, account)) {
        machine = {};
        return false;
    }
    return true;
}

bool OperationLock::OpenLock(LogAppender& logger, bool machineLock, Lock& lock)
{
    Holders holders;
    holders.machine = machineLock;
    if (!machineLock)
        holders.account = AccountSid();
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (holders.Owner().empty()
        || !ConvertStringSecurityDescriptorToSecurityDescriptorW(holders.Descriptor().c_str(), SDDL_REVISION_1, &raw,
                                                                 nullptr)) {
        logger.LogCodeFormatWide(level::kFatal, code::DW093, text::kLockNotOpened, kPlainPrefix,
                                 GetLastErrorText().c_str());
        return false;
    }
    const tev::LocalMemory<void> descriptor(raw);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};

    // Without private namespaces (CreateBoundaryDescriptorW answers nothing
    // under Wine) the lock keeps its plain name and the checks below.
    if (HANDLE boundary = CreateBoundaryDescriptorW(machineLock ? kMachineBoundary : kAccountBoundary, 0)) {
        const wchar_t* alias = machineLock ? kMachineNamespace : kAccountNamespace;
        Sid bound = holders.Owner();
        if (AddSIDToBoundaryDescriptor(&boundary, bound.data())) {
            lock.space.reset(CreatePrivateNamespaceW(&attributes, boundary, alias));
            if (!lock.space && GetLastError() == ERROR_ALREADY_EXISTS)
                lock.space.reset(OpenPrivateNamespaceW(boundary, alias));
        }
        const DWORD error = GetLastError();
        DeleteBoundaryDescriptor(boundary);
        if (!lock.space) {
            SetLastError(error);
            logger.LogCodeFormatWide(level::kFatal, code::DW093, text::kLockNotOpened, alias,
                                     GetLastErrorText().c_str());
            return false;
        }
        lock.name = WithTestScope(std::wstring(alias) + L"\\" + kMutexName);
    } else {
        std::wstring plain = kPlainPrefix;
        if (!machineLock)
            plain += L"." + SidText(holders.account.data());
        lock.name = WithTestScope(plain);
    }

    // No more access than waiting, releasing and reading the owner take: a
    // lock an elevated process made stays open to the account's others.
    lock.mutex.reset(
        CreateMutexExW(&attributes, lock.name.c_str(), 0, SYNCHRONIZE | MUTEX_MODIFY_STATE | READ_CONTROL));
    const DWORD error = GetLastError();
    if (!lock.mutex) {
        // Another kind of object answers ERROR_INVALID_HANDLE, a mutex whose
        // access list keeps this account out ERROR_ACCESS_DENIED.
        if (error == ERROR_INVALID_HANDLE || error == ERROR_ACCESS_DENIED) {
            const std::wstring found = error == ERROR_INVALID_HANDLE ? KindOfObject(lock.name)
                                                                     : L"an object that this account may not open";
            logger.LogCodeFormatWide(level::kFatal, code::DW097, text::kLockNameTaken, lock.name.c_str(),
                                     found.c_str());
        } else {
            SetLastError(error);
            logger.LogCodeFormatWide(level::kFatal, code::DW093, text::kLockNotOpened, lock.name.c_str(),
                                     GetLastErrorText().c_str());
        }
        lock = {};
        return false;
    }
    if (error == ERROR_ALREADY_EXISTS) {
        if (const std::wstring foreign = ForeignMutex(lock.mutex.get(), holders); !foreign.empty()) {
            logger.LogCodeFormatWide(level::kFatal, code::DW097, text::kLockNameTaken, lock.name.c_str(),
                                     foreign.c_str());
            lock = {};
            return false;
        }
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
    logger.LogCodeFormatWide(level::kFatal, code::DW093, text::kLockNotTaken, Name().c_str(),
                             GetLastErrorText().c_str());
    return Outcome::Failed;
}

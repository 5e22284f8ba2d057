// The machine's payload operation lock, held by another thread of the test:
// a thread owns a mutex as a process does, and one that ends while owning
// it abandons it as a killed process would. tevhost's tests show the same
// with real processes.

#include "common/strings.h"
#include "engine/operation_lock.h"
#include "engine/tev_engine.h"
#include "logging/messages.h"
#include "tev/engine.h"

#include "support/formatted.h"
#include "support/probe_payload.h"
#include "support/recording_log.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cwchar>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Holds the operation lock on a thread of its own until Release(), or
// abandons it: the thread ends still owning the mutex, its handle open as a
// killed process's are until it is gone (a mutex lives only while a handle
// to it is open).
class LockHolder {
public:
    // With Release the holder's own thread frees the mutex before it ends. With Abandon the thread
    // ends as the owner, and Windows then gives the mutex to the next waiter with a result that
    // says it was abandoned.
    enum class End { Release, Abandon };

    // Returns only after the thread has tried for the lock, so a test may count on the lock being
    // held from its next line on. The limit of 0 makes a lock that is held elsewhere fail the
    // expectation below instead of hanging the constructor.
    explicit LockHolder(End end = End::Release) : release(CreateEventW(nullptr, TRUE, FALSE, nullptr))
    {
        const HANDLE taken = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        bool took = false;
        thread = std::thread([this, end, taken, &took] {
            RecordingController controller;
            lock = std::make_unique<OperationLock>();
            // `took` is a local of the constructor. It is written before SetEvent and read after
            // the wait, so the event orders the two accesses, and the thread touches neither it
            // nor `taken` later.
            took = lock->Acquire(controller, log, 0u) == OperationLock::Outcome::Taken;
            SetEvent(taken);
            if (end == End::Release) {
                WaitForSingleObject(release, INFINITE);
                // A Windows mutex can be released only by the thread that owns it, so the lock has
                // to go here and not in the destructor, which runs on the test's thread.
                lock.reset();
            }
        });
        WaitForSingleObject(taken, INFINITE);
        CloseHandle(taken);
        EXPECT_TRUE(took) << log.Dump();
        // The mutex counts as abandoned only once its owner has ended. Without this join a test
        // that tries with a limit of 0 could still find the lock busy.
        if (end == End::Abandon)
            thread.join();
    }
    // The thread is joined first, since it uses both the lock and the event. After that, resetting
    // the lock has work to do only for Abandon, where it closes what was kept open; for Release
    // the pointer is already empty.
    ~LockHolder()
    {
        Release();
        lock.reset();
        CloseHandle(release);
    }
    // May be called by a test and again by the destructor: the event is a manual-reset one and
    // stays set, and a joined thread is no longer joinable. For End::Release the lock is free when
    // this returns, because the join waits for the reset on the holder's thread.
    void Release()
    {
        SetEvent(release);
        if (thread.joinable())
            thread.join();
    }

private:
    HANDLE release;
    RecordingLog log;
    std::unique_ptr<OperationLock> lock;
    // Started in the constructor's body, when all members its function uses exist. It has to be
    // joined before it is destroyed, as a std::thread that is still joinable then ends the
    // program.
    std::thread thread;
};

// A controller that runs `onQuestion` with the number of each question.
class QuestionController : public RecordingController {
public:
    // Runs on the thread that asks, after the base class has handled the question and before the
    // answer goes back. What it does, such as releasing a holder, is therefore complete when the
    // waiting code goes on.
    std::function<void(int)> onQuestion;
    bool ShouldContinue() override
    {
        const bool answer = RecordingController::ShouldContinue();
        if (onQuestion)
            onQuestion(continueQuestions);
        return answer;
    }
};

} // namespace

TEST(OperationLock, FreeLockIsTakenWithoutAQuestionOrAMessage)
{
    RecordingLog log;
    RecordingController controller;
    OperationLock lock;
    // No value means no limit on the wait, so it is the count of questions below that shows the
    // lock was taken without waiting.
    EXPECT_EQ(lock.Acquire(controller, log, std::nullopt), OperationLock::Outcome::Taken);
    EXPECT_TRUE(lock.Held());
    EXPECT_FALSE(lock.TookOver());
    EXPECT_EQ(controller.continueQuestions, 0);
    EXPECT_TRUE(log.messages.empty()) << log.Dump();
}

TEST(OperationLock, IsReleasedWithTheObject)
{
    RecordingLog log;
    RecordingController controller;
    {
        OperationLock first;
        // The inner scope destroys `first` before the second attempt. With a limit of 0 that
        // attempt succeeds only if the destructor has really let the mutex go.
        ASSERT_EQ(first.Acquire(controller, log, 0u), OperationLock::Outcome::Taken);
    }
    // Another thread, as the same thread would take the mutex again.
    bool taken = false;
    // `second` lives and dies inside the lambda, so the lock is also released on the thread that
    // took it. The join makes `taken` ready to read.
    std::thread([&] {
        OperationLock second;
        taken = second.Acquire(controller, log, 0u) == OperationLock::Outcome::Taken;
    }).join();
    EXPECT_TRUE(taken) << log.Dump();
}

TEST(OperationLock, HeldLockWithoutAWaitGivesUpAtOnce)
{
    LockHolder holder;
    RecordingLog log;
    RecordingController controller;
    OperationLock lock;
    // A limit of 0 tries once: the controller is not asked, and the message about giving up
    // (DW091) comes without the one about waiting (DW090).
    EXPECT_EQ(lock.Acquire(controller, log, 0u), OperationLock::Outcome::Busy);
    EXPECT_FALSE(lock.Held());
    EXPECT_EQ(controller.continueQuestions, 0);
    ASSERT_EQ(log.CountCode("DW091"), 1) << log.Dump();
    EXPECT_EQ(log.WithCode("DW091")[0].level, 1);
    EXPECT_EQ(log.CountCode("DW090"), 0) << log.Dump();
}

TEST(OperationLock, WaitsWhileTheControllerLetsItAndTakesTheLockWhenFree)
{
    LockHolder holder;
    RecordingLog log;
    QuestionController controller;
    // The third question frees the lock from inside the wait. Release() joins the holder's thread,
    // so the mutex is already free when the answer returns. The wait can still ask again before it
    // notices, hence the check for at least 3 questions and not exactly 3.
    controller.onQuestion = [&](int question) {
        if (question == 3)
            holder.Release();
    };
    OperationLock lock;
    EXPECT_EQ(lock.Acquire(controller, log, std::nullopt), OperationLock::Outcome::Taken);
    EXPECT_TRUE(lock.Held());
    // The holder let go in the regular way, so this is a plain take and not the taking over of an
    // abandoned lock.
    EXPECT_FALSE(lock.TookOver());
    EXPECT_GE(controller.continueQuestions, 3);
    ASSERT_EQ(log.CountCode("DW090"), 1) << "said once, however long the wait\n" << log.Dump();
    EXPECT_EQ(log.WithCode("DW090")[0].level, 2);
    EXPECT_TRUE(log.Contains(text::kLockReleased)) << log.Dump();
}

TEST(OperationLock, ControllerThatAsksToStopEndsTheWait)
{
    LockHolder holder;
    RecordingLog log;
    RecordingController controller;
    // Two questions are answered with yes and the third with no, which gives the exact count of 3
    // below. The wait has no limit, so only the controller can end it while the holder keeps the
    // lock.
    controller.continueAnswersLeft = 2;
    OperationLock lock;
    EXPECT_EQ(lock.Acquire(controller, log, std::nullopt), OperationLock::Outcome::Cancelled);
    EXPECT_FALSE(lock.Held());
    EXPECT_EQ(controller.continueQuestions, 3);
    EXPECT_EQ(log.CountCode("DW090"), 1) << log.Dump();
    EXPECT_EQ(log.CountCode("DW091"), 0) << "a cancel is not a busy lock\n" << log.Dump();
    EXPECT_TRUE(log.Contains(text::kLockWaitCancelled)) << log.Dump();
}

TEST(OperationLock, LimitedWaitGivesUpWhenTheTimeRunsOut)
{
    LockHolder holder;
    RecordingLog log;
    RecordingController controller;
    OperationLock lock;
    // The controller keeps agreeing and the holder never lets go, so only the limit can end this
    // wait. Unlike a limit of 0, it asks at least one question first, and the message names the
    // limit that ran out.
    EXPECT_EQ(lock.Acquire(controller, log, 1u), OperationLock::Outcome::Busy);
    EXPECT_GE(controller.continueQuestions, 1);
    ASSERT_EQ(log.CountCode("DW091"), 1) << log.Dump();
    EXPECT_NE(log.WithCode("DW091")[0].text.find(Formatted(text::kLockGivingUp, 1u)), std::string::npos) << log.Dump();
}

TEST(OperationLock, AbandonedLockIsTakenOverAndSaidSo)
{
    LockHolder holder(LockHolder::End::Abandon);
    RecordingLog log;
    RecordingController controller;
    OperationLock lock;
    // An abandoned mutex has no owner, so even a limit of 0 gets it. The outcome is the same Taken
    // as for a free lock; only TookOver() and the DW092 message tell the two apart.
    EXPECT_EQ(lock.Acquire(controller, log, 0u), OperationLock::Outcome::Taken);
    EXPECT_TRUE(lock.Held());
    EXPECT_TRUE(lock.TookOver());
    ASSERT_EQ(log.CountCode("DW092"), 1) << log.Dump();
    EXPECT_EQ(log.WithCode("DW092")[0].level, 2);
}

namespace {

// An engine whose preparation says whether it ran.
class PreparationProbe : public TEVEngineWin {
public:
    using TEVEngineWin::TEVEngineWin;
    // Stays false unless the operation gets as far as its preparation, which must not happen
    // without the lock.
    bool prepared = false;
    bool SetDeterminedProperties() override
    {
        prepared = true;
        return false;
    }
};

} // namespace

// A lock that is not taken ends the operation before anything of it runs;
// the host still hears the operation's start and its failed end.
TEST(PayloadOperationLock, OperationWithoutTheLockRunsNothingAndReportsFailure)
{
    struct Case {
        const char* name;
        bool cancelled;     // else the lock's name is taken by an object of another kind
        const char* said;   // a code, or a message without one
    };
    for (const Case& c : {Case{"cancelled while waiting", true, text::kLockWaitCancelled},
                          Case{"the lock's name is taken", false, "DW097"}}) {
        SCOPED_TRACE(c.name);
        // In a private namespace no plain name reaches the lock (see the
        // squatters' test).
        if (!c.cancelled && OperationLock::PrivateNamespaces())
            continue;
        // Only one of the two obstacles exists in each case. The optional builds a holder just for
        // the cancelled case, and its destructor frees the lock at the end of the pass, so the
        // next case starts with a free name.
        std::optional<LockHolder> holder;
        HANDLE squatter = nullptr;
        if (c.cancelled)
            holder.emplace();
        else
            squatter = CreateEventW(nullptr, TRUE, FALSE, OperationLock::PlainName().c_str());
        RecordingLog log;
        RecordingController controller;
        // The first question is already answered with no, so the cancelled case ends at once. The
        // other case does not depend on it, as a taken name is a failure and not a wait.
        controller.continueAnswersLeft = 0;
        PreparationProbe engine(&controller, log, L"C:\\does-not-exist", {}, {});
        EXPECT_FALSE(engine.DoPayloadOperation());
        EXPECT_FALSE(engine.prepared);
        EXPECT_EQ(controller.started, 1);
        EXPECT_EQ(controller.finished, 1);
        EXPECT_FALSE(controller.finishedResult);
        if (c.cancelled) {
            EXPECT_TRUE(log.Contains(c.said)) << log.Dump();
        } else {
            ASSERT_EQ(log.CountCode(c.said), 1) << log.Dump();
            EXPECT_EQ(log.WithCode(c.said)[0].level, 1);
        }
        // Neither a cancelled wait nor a taken name may be reported as another operation being
        // busy.
        EXPECT_EQ(log.CountCode("DW091"), 0) << log.Dump();
        if (squatter != nullptr)
            CloseHandle(squatter);
    }
}

TEST(PayloadOperationLock, ExportsWaitForTheOperationThatHoldsTheLock)
{
    TempFolder folder;
    WriteProbePayload(folder.Path(), "");
    LockHolder holder;
    RecordingLog log;
    QuestionController controller;
    // The export gets no lock of its own from this test and meets the holder's. The second
    // question frees it, so the operation has to wait through at least two questions and then run
    // to its end.
    controller.onQuestion = [&](int question) {
        if (question == 2)
            holder.Release();
    };
    TEVEngineDoPayloadOperation(controller, log, folder.Path(), {{L"INSTALLDIR", L"C:\\x"}}, {});
    EXPECT_EQ(log.CountCode("DW090"), 1) << log.Dump();
    EXPECT_GE(controller.continueQuestions, 2);
    EXPECT_EQ(controller.started, 1);
    EXPECT_EQ(controller.finished, 1);
    EXPECT_GT(log.CountCode("DW008"), 0) << "the operation ran once it had the lock\n" << log.Dump();
}

// A host that took the lock runs its operation under the same hold, and
// keeps everyone else out until it lets go.
TEST(PayloadOperationLock, HostThatHoldsTheLockRunsItsOperationAtOnceAndKeepsOthersOut)
{
    TempFolder folder;
    WriteProbePayload(folder.Path(), "");
    RecordingLog log;
    RecordingController controller;
    TEVOperationLock* lock = nullptr;
    // The host takes the lock on this thread, and the operation below runs on the same one. A
    // mutex lets its owner in again, so the operation does not wait for its own host.
    ASSERT_EQ(TEVEngineAcquireOperationLock(controller, log, 0, lock), TEVOperationLockTaken) << log.Dump();
    ASSERT_NE(lock, nullptr);

    TEVEngineDoPayloadOperation(controller, log, folder.Path(), {{L"INSTALLDIR", L"C:\\x"}}, {});
    EXPECT_EQ(log.CountCode("DW090"), 0) << log.Dump();
    EXPECT_GT(log.CountCode("DW008"), 0) << "the operation ran\n" << log.Dump();

    // Tries from a new thread, because this thread owns the mutex and would be let in again. The
    // attempt releases what it got on that same thread, so a success here does not block later
    // tests.
    auto elsewhere = [] {
        RecordingLog otherLog;
        RecordingController other;
        TEVOperationLock* otherLock = nullptr;
        int32_t answer = -1;
        std::thread([&] {
            answer = TEVEngineAcquireOperationLock(other, otherLog, 0, otherLock);
            TEVEngineReleaseOperationLock(otherLock);
        }).join();
        // The lock pointer must be set exactly when the answer is Taken, so a caller can tell from
        // either one whether there is something to release.
        EXPECT_EQ(answer == TEVOperationLockTaken, otherLock != nullptr);
        return answer;
    };
    EXPECT_EQ(elsewhere(), TEVOperationLockBusy) << "still held after the operation";
    TEVEngineReleaseOperationLock(lock);
    EXPECT_EQ(elsewhere(), TEVOperationLockTaken);
}

// Who may hold the lock. Under Wine every process runs as an administrator;
// a thread that impersonates a token in which the Administrators group only
// denies is an ordinary user to every access check and to the engine.

namespace {

using Sid = std::vector<BYTE>;

// The buffer starts at the largest size a SID can have and is cut to the size really written.
// Without the cut, comparing two of these vectors would also compare unused bytes and their
// lengths.
Sid WellKnown(WELL_KNOWN_SID_TYPE type)
{
    Sid sid(SECURITY_MAX_SID_SIZE);
    DWORD size = static_cast<DWORD>(sid.size());
    EXPECT_TRUE(CreateWellKnownSid(type, nullptr, sid.data(), &size));
    sid.resize(size);
    return sid;
}

std::string SidText(PSID sid)
{
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text))
        return "?";
    const std::string narrow = WideToUtf8(text);
    LocalFree(text);
    return narrow;
}

Sid ThreadAccount()
{
    HANDLE token = nullptr;
    // Opening the thread's token fails on a thread that does not impersonate, and then the
    // process's token says who runs. So the answer inside AsOrdinaryUser comes from the restricted
    // token, and elsewhere from the process.
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token))
        OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    BYTE buffer[256];
    DWORD size = 0;
    Sid sid;
    if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) {
        const PSID user = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
        // The SID pointer leads into the local buffer, so the bytes are copied out before the
        // function returns. If the query fails, the result is an empty vector.
        sid.assign(static_cast<BYTE*>(user), static_cast<BYTE*>(user) + GetLengthSid(user));
    }
    CloseHandle(token);
    return sid;
}

// Runs `work` on a thread of its own as this account without its
// administrator rights; false when no such token can be made here.
bool AsOrdinaryUser(const std::function<void()>& work)
{
    HANDLE process = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &process))
        return false;
    Sid administrators = WellKnown(WinBuiltinAdministratorsSid);
    // A group listed here is not removed but marked as deny-only: it still matches entries that
    // deny access and no longer those that grant it.
    SID_AND_ATTRIBUTES deny{administrators.data(), 0};
    HANDLE restricted = nullptr;
    HANDLE impersonation = nullptr;
    // SetThreadToken takes only an impersonation token, while CreateRestrictedToken on a process's
    // token gives a primary one, hence the duplicate.
    const bool made = CreateRestrictedToken(process, 0, 1, &deny, 0, nullptr, 0, nullptr, &restricted)
                      && DuplicateToken(restricted, SecurityImpersonation, &impersonation);
    bool ran = false;
    if (made) {
        // A thread of its own keeps the impersonation away from the test's thread, even if `work`
        // leaves early. The join makes everything `work` wrote by reference ready for the caller.
        std::thread([&] {
            if (!SetThreadToken(nullptr, impersonation))
                return;
            // Starts as TRUE, so a check that fails counts as still being an administrator and
            // `work` is not run. With no token given, the check uses the one this thread now
            // impersonates.
            BOOL member = TRUE;
            if (CheckTokenMembership(nullptr, administrators.data(), &member) && !member) {
                ran = true;
                work();
            }
            RevertToSelf();
        }).join();
    }
    for (HANDLE handle : {process, restricted, impersonation}) {
        if (handle != nullptr)
            CloseHandle(handle);
    }
    return ran;
}

// The owner of the lock's mutex, whether its access list is protected from
// inheritance, and the SIDs it lets in.
struct LockSecurity {
    Sid owner;
    bool protectedList = false;
    std::vector<Sid> allowed;
    // Kept apart from an empty `allowed`, since the two mean opposites: no access list lets
    // everybody in, while a list without entries lets nobody in.
    bool nullList = false;
};

LockSecurity ReadSecurity(HANDLE mutex)
{
    LockSecurity security;
    PSID owner = nullptr;
    PACL list = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // `owner` and `list` point into the descriptor and are not allocations of their own. Their
    // bytes are copied below before the single LocalFree of the descriptor.
    EXPECT_EQ(GetSecurityInfo(mutex, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              &owner, nullptr, &list, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    if (descriptor == nullptr)
        return security;
    if (owner != nullptr)
        security.owner.assign(static_cast<BYTE*>(owner), static_cast<BYTE*>(owner) + GetLengthSid(owner));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    security.protectedList = (control & SE_DACL_PROTECTED) != 0;
    security.nullList = list == nullptr;
    for (DWORD index = 0; list != nullptr && index < list->AceCount; ++index) {
        ACE_HEADER* header = nullptr;
        // Only entries that grant access are collected; a deny entry lets nobody in and is passed
        // over. The SID is stored inside the entry itself, beginning at SidStart.
        if (GetAce(list, index, reinterpret_cast<void**>(&header)) && header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
            const PSID sid = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(header)->SidStart;
            security.allowed.emplace_back(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
        }
    }
    LocalFree(descriptor);
    return security;
}

void ExpectOnlyFor(const LockSecurity& security, const Sid& owner)
{
    const Sid system = WellKnown(WinLocalSystemSid);
    EXPECT_EQ(security.owner, owner) << "owner " << (security.owner.empty() ? "none" : SidText(const_cast<BYTE*>(security.owner.data())));
    EXPECT_TRUE(security.protectedList);
    EXPECT_FALSE(security.nullList) << "a missing access list lets everybody in";
    // The loop below passes on an empty list without checking anything, so this makes sure that
    // there is at least one entry to judge.
    EXPECT_FALSE(security.allowed.empty());
    for (const Sid& sid : security.allowed)
        EXPECT_TRUE(sid == owner || sid == system) << "access for " << SidText(const_cast<BYTE*>(sid.data()));
}

} // namespace

TEST(OperationLockSecurity, AdministratorsOperationHoldsTheMachinesLockAndItsAccountsForThemAlone)
{
    RecordingLog log;
    RecordingController controller;
    OperationLock lock;
    ASSERT_EQ(lock.Acquire(controller, log, 0u), OperationLock::Outcome::Taken) << log.Dump();
    // An elevated operation holds two mutexes with different owners: the machine's belongs to the
    // Administrators group, the account's to the account that runs the test.
    ExpectOnlyFor(ReadSecurity(lock.Mutex()), WellKnown(WinBuiltinAdministratorsSid));
    ExpectOnlyFor(ReadSecurity(lock.AccountMutex()), ThreadAccount());
}

TEST(OperationLockSecurity, OrdinaryUserCanNeitherOpenNorMakeTheMachinesLock)
{
    // The lock must exist while the ordinary user tries. Otherwise opening it would fail because
    // nothing is there, not because access is denied, and creating it could succeed.
    LockHolder holder;
    const std::wstring machine = OperationLock::PlainName();
    DWORD openError = 0;
    DWORD createError = 0;
    bool opened = false;
    bool created = false;
    const bool namespaces = OperationLock::PrivateNamespaces();
    if (!AsOrdinaryUser([&] {
            if (namespaces) {
                // The namespace the lock lives in, as the engine names it.
                HANDLE boundary = CreateBoundaryDescriptorW(L"TEVEngine.Administrators", 0);
                // The boundary names the Administrators group, and a token must hold that group to
                // pass it. A deny-only membership does not count, so the same names that work for
                // the engine fail on this thread.
                Sid administrators = WellKnown(WinBuiltinAdministratorsSid);
                AddSIDToBoundaryDescriptor(&boundary, administrators.data());
                HANDLE open = OpenPrivateNamespaceW(boundary, L"TEVEngine");
                // Read before the next call, which would overwrite the thread's last error; the
                // same holds for each pair of calls here.
                openError = GetLastError();
                HANDLE made = CreatePrivateNamespaceW(nullptr, boundary, L"TEVEngine");
                createError = GetLastError();
                opened = open != nullptr;
                created = made != nullptr;
                for (HANDLE space : {open, made}) {
                    if (space != nullptr)
                        ClosePrivateNamespace(space, 0);
                }
                DeleteBoundaryDescriptor(boundary);
                return;
            }
            HANDLE open = OpenMutexW(SYNCHRONIZE, FALSE, machine.c_str());
            openError = GetLastError();
            // Creating a mutex whose name exists opens the existing one with full access, so the
            // access list refuses this too. Success would mean the user got a handle to the
            // machine's lock.
            HANDLE made = CreateMutexW(nullptr, FALSE, machine.c_str());
            createError = GetLastError();
            opened = open != nullptr;
            created = made != nullptr;
            for (HANDLE handle : {open, made}) {
                if (handle != nullptr)
                    CloseHandle(handle);
            }
        }))
        GTEST_SKIP() << "no token without the Administrators group can be made here";
    EXPECT_FALSE(opened);
    EXPECT_EQ(openError, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(created);
    // In a private namespace only the failure of the creation is checked, not its error code.
    if (!namespaces) {
        EXPECT_EQ(createError, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
}

// An ordinary user's operation takes its account's lock alone; an
// administrator's takes the machine's and its account's. So two of one
// account exclude each other, whichever of them is elevated.
TEST(OperationLockSecurity, OrdinaryUsersOperationTakesItsAccountsLockWhichAdministratorsOfTheAccountTakeToo)
{
    RecordingLog log;
    // Failed is the start value for all three, so an attempt that never ran cannot pass for the
    // Taken or Busy expected below.
    OperationLock::Outcome first = OperationLock::Outcome::Failed;
    OperationLock::Outcome sameUser = OperationLock::Outcome::Failed;
    OperationLock::Outcome sameAccountElevated = OperationLock::Outcome::Failed;
    LockSecurity security;
    Sid account;
    std::wstring scope;
    std::wstring name;
    if (!AsOrdinaryUser([&] {
            RecordingController controller;
            OperationLock lock;
            first = lock.Acquire(controller, log, 0u);
            account = ThreadAccount();
            scope = OperationLock::Scope();
            name = lock.Name();
            // The security is read while the lock is held, as the handle ends with the lock
            // object. It is judged later on the test's thread.
            if (lock.Held())
                security = ReadSecurity(lock.Mutex());
            HANDLE token = nullptr;
            // New threads do not inherit impersonation, so the token is fetched here and set again
            // on the thread that plays the same ordinary user.
            OpenThreadToken(GetCurrentThread(), TOKEN_ALL_ACCESS, TRUE, &token);
            auto other = [&](HANDLE as, OperationLock::Outcome& outcome) {
                std::thread([&] {
                    if (as != nullptr)
                        SetThreadToken(nullptr, as);
                    RecordingController otherController;
                    OperationLock again;
                    outcome = again.Acquire(otherController, log, 0u);
                    RevertToSelf();
                }).join();
            };
            // Both attempts run while `lock` above is still held by the outer thread. Neither may
            // wait, as the limit is 0, so each has to report Busy.
            other(token, sameUser);
            // A thread of its own runs with the process's token: elevated.
            other(nullptr, sameAccountElevated);
            CloseHandle(token);
        }))
        GTEST_SKIP() << "no token without the Administrators group can be made here";
    ASSERT_EQ(first, OperationLock::Outcome::Taken) << log.Dump();
    EXPECT_EQ(sameUser, OperationLock::Outcome::Busy) << log.Dump();
    EXPECT_EQ(sameAccountElevated, OperationLock::Outcome::Busy) << log.Dump();
    ASSERT_FALSE(account.empty());
    const std::wstring sid = Utf8ToWide(SidText(account.data()));
    EXPECT_NE(name.find(sid), std::wstring::npos) << WideToUtf8(name);
    // The account's SID opens the scope, so two accounts cannot share one, and a longer scope that
    // goes on after the SID passes as well.
    EXPECT_EQ(scope.substr(0, sid.size()), sid) << "its journals go to a folder of the account's own";
    ExpectOnlyFor(security, account);

    // The other way round: the account's elevated operation keeps its
    // ordinary one out.
    LockHolder machine;
    // The holder's thread runs with the process's token and so has the account's mutex besides the
    // machine's. The ordinary user cannot open the machine's, so it is the account's that makes
    // this attempt Busy.
    OperationLock::Outcome underMachine = OperationLock::Outcome::Failed;
    AsOrdinaryUser([&] {
        RecordingController controller;
        OperationLock lock;
        underMachine = lock.Acquire(controller, log, 0u);
    });
    EXPECT_EQ(underMachine, OperationLock::Outcome::Busy) << log.Dump();
}

// What an ordinary user could leave under the plain name: each is refused,
// named, instead of being waited for as an operation.
TEST(OperationLockSecurity, NameTakenBySomethingNoOperationMadeIsRefusedNamingIt)
{
    struct Case {
        const char* name;
        const wchar_t* descriptor;  // of a mutex; none: an event
        std::string said;
    };
    const std::string user = SidText(ThreadAccount().data());
    // In the texts, WD is everyone (S-1-1-0) and BA the Administrators group. The second case has
    // the wrong owner, the third the right owner but an entry for everyone, the fourth the right
    // owner and no list at all.
    const Case cases[] = {
        {"an event", nullptr, "is taken by an event"},
        {"a mutex of an ordinary user", L"O:%lsD:(A;;GA;;;WD)", "is taken by a mutex owned by "},
        {"administrators' mutex that everybody may open", L"O:BAD:(A;;GA;;;BA)(A;;GA;;;WD)", "(S-1-1-0) may open too"},
        {"a mutex without an access list", L"O:BA", "a mutex that everybody may open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE squatter = nullptr;
        if (c.descriptor == nullptr) {
            squatter = CreateEventW(nullptr, TRUE, FALSE, OperationLock::PlainName().c_str());
        } else {
            wchar_t text[256];
            // Only the text with %ls uses the account's SID; the others contain no conversion and
            // come out unchanged.
            std::swprintf(text, 256, c.descriptor, Utf8ToWide(user).c_str());
            PSECURITY_DESCRIPTOR descriptor = nullptr;
            ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(text, SDDL_REVISION_1, &descriptor,
                                                                             nullptr));
            SECURITY_DESCRIPTOR absolute;
            SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
            // Absent from the text, the access list is none: everybody may open.
            Sid administrators = WellKnown(WinBuiltinAdministratorsSid);
            // Among these texts only "O:BA" has no D part. A descriptor that merely lacks a list
            // would get the default one of the creator's token, so a list that is present but null
            // is set explicitly. The converted descriptor is self-relative and cannot be edited
            // this way, hence the second, absolute one, which only points to `administrators` and
            // needs it until the mutex is made.
            if (std::wcschr(c.descriptor, L'D') == nullptr) {
                ASSERT_TRUE(InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION));
                ASSERT_TRUE(SetSecurityDescriptorOwner(&absolute, administrators.data(), FALSE));
                ASSERT_TRUE(SetSecurityDescriptorDacl(&absolute, TRUE, nullptr, FALSE));
                attributes.lpSecurityDescriptor = &absolute;
            }
            squatter = CreateMutexW(&attributes, FALSE, OperationLock::PlainName().c_str());
            LocalFree(descriptor);
        }
        ASSERT_NE(squatter, nullptr);
        RecordingLog log;
        RecordingController controller;
        OperationLock lock;
        // With no limit, an engine that took the planted object for a running operation would wait
        // and ask. The outcome Failed with 0 questions shows that it looks at the object before
        // waiting.
        const OperationLock::Outcome outcome = lock.Acquire(controller, log, std::nullopt);
        // Closed before the checks, because closing the last handle frees the name: the next case,
        // or a later test after a failed assertion, then starts without it.
        CloseHandle(squatter);
        // In a private namespace the lock's real name is a different one, so an object under the
        // plain name does not stand in its way.
        if (OperationLock::PrivateNamespaces()) {
            EXPECT_EQ(outcome, OperationLock::Outcome::Taken) << log.Dump();
            continue;
        }
        EXPECT_EQ(outcome, OperationLock::Outcome::Failed);
        EXPECT_EQ(controller.continueQuestions, 0) << "no wait for what is no operation";
        ASSERT_EQ(log.CountCode("DW097"), 1) << log.Dump();
        const LoggedMessage said = log.WithCode("DW097")[0];
        EXPECT_EQ(said.level, 1);
        EXPECT_NE(said.text.find(WideToUtf8(OperationLock::PlainName())), std::string::npos) << said.text;
        EXPECT_NE(said.text.find(c.said), std::string::npos) << said.text;
        EXPECT_EQ(log.CountCode("DW090") + log.CountCode("DW091"), 0) << log.Dump();
    }
}

// A scope becomes part of a folder's path: the journals' folder, which an
// operation holding the lock recovers and empties.
TEST(OperationLockScope, ScopeThatIsNotAPlainNameIsRefused)
{
    constexpr wchar_t kVariable[] = L"TEV_TESTS_PRIVATE_LOCK_SCOPE";
    // The variable is shared by the whole process, so its value is kept and put back after the
    // loop; other tests take their lock under the scope it gives.
    wchar_t saved[256] = {};
    const DWORD savedLength = GetEnvironmentVariableW(kVariable, saved, 256);
    // Each text could lead out of the journals' folder or name something other than a folder:
    // steps upwards with either kind of slash, a path on a drive, a bare "..", a colon inside a
    // name, and a reserved device name.
    for (const wchar_t* scope : {L"../../../../../users/Public/j", L"..\\..\\j", L"C:j", L"..", L"a:b", L"nul"}) {
        SCOPED_TRACE(WideToUtf8(scope));
        ASSERT_TRUE(SetEnvironmentVariableW(kVariable, scope));
        RecordingLog log;
        RecordingController controller;
        OperationLock lock;
        EXPECT_EQ(lock.Acquire(controller, log, 0u), OperationLock::Outcome::Failed);
        ASSERT_EQ(log.CountCode("DW093"), 1) << log.Dump();
        EXPECT_NE(log.WithCode("DW093")[0].text.find("is not a plain name"), std::string::npos) << log.Dump();

        RecordingLog recoveryLog;
        TEVRecoveryReport report;
        // Recovery works on the folder named by the scope, so it must refuse the same scopes as
        // taking the lock does.
        EXPECT_FALSE(TEVEngineRecover(recoveryLog, false, report)) << "no recovery runs under it";
    }
    // A null value removes the variable, which restores the state in which nothing was saved.
    SetEnvironmentVariableW(kVariable, savedLength > 0 ? saved : nullptr);
}

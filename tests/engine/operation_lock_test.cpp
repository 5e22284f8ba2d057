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

#include <functional>
#include <optional>
#include <thread>

namespace {

// Holds the operation lock on a thread of its own until Release(), or
// abandons it: the thread ends still owning the mutex, its handle open as a
// killed process's are until it is gone (a mutex lives only while a handle
// to it is open).
class LockHolder {
public:
    enum class End { Release, Abandon };

    explicit LockHolder(End end = End::Release) : release(CreateEventW(nullptr, TRUE, FALSE, nullptr))
    {
        const HANDLE taken = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        thread = std::thread([this, end, taken] {
            mutex = CreateMutexW(nullptr, TRUE, OperationLock::Name().c_str());
            SetEvent(taken);
            if (end == End::Release) {
                WaitForSingleObject(release, INFINITE);
                ReleaseMutex(mutex);
            }
        });
        WaitForSingleObject(taken, INFINITE);
        CloseHandle(taken);
        if (end == End::Abandon)
            thread.join();
    }
    ~LockHolder()
    {
        Release();
        CloseHandle(release);
        CloseHandle(mutex);
    }
    void Release()
    {
        SetEvent(release);
        if (thread.joinable())
            thread.join();
    }

private:
    HANDLE release;
    HANDLE mutex = nullptr;
    std::thread thread;
};

// A controller that runs `onQuestion` with the number of each question.
class QuestionController : public RecordingController {
public:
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
        ASSERT_EQ(first.Acquire(controller, log, 0u), OperationLock::Outcome::Taken);
    }
    // Another thread, as the same thread would take the mutex again.
    bool taken = false;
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
    controller.onQuestion = [&](int question) {
        if (question == 3)
            holder.Release();
    };
    OperationLock lock;
    EXPECT_EQ(lock.Acquire(controller, log, std::nullopt), OperationLock::Outcome::Taken);
    EXPECT_TRUE(lock.Held());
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
                          Case{"the system refuses the lock", false, "DW093"}}) {
        SCOPED_TRACE(c.name);
        std::optional<LockHolder> holder;
        HANDLE squatter = nullptr;
        if (c.cancelled)
            holder.emplace();
        else
            squatter = CreateEventW(nullptr, TRUE, FALSE, OperationLock::Name().c_str());
        RecordingLog log;
        RecordingController controller;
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
    ASSERT_EQ(TEVEngineAcquireOperationLock(controller, log, 0, lock), TEVOperationLockTaken) << log.Dump();
    ASSERT_NE(lock, nullptr);

    TEVEngineDoPayloadOperation(controller, log, folder.Path(), {{L"INSTALLDIR", L"C:\\x"}}, {});
    EXPECT_EQ(log.CountCode("DW090"), 0) << log.Dump();
    EXPECT_GT(log.CountCode("DW008"), 0) << "the operation ran\n" << log.Dump();

    auto elsewhere = [] {
        RecordingLog otherLog;
        RecordingController other;
        TEVOperationLock* otherLock = nullptr;
        int32_t answer = -1;
        std::thread([&] {
            answer = TEVEngineAcquireOperationLock(other, otherLog, 0, otherLock);
            TEVEngineReleaseOperationLock(otherLock);
        }).join();
        EXPECT_EQ(answer == TEVOperationLockTaken, otherLock != nullptr);
        return answer;
    };
    EXPECT_EQ(elsewhere(), TEVOperationLockBusy) << "still held after the operation";
    TEVEngineReleaseOperationLock(lock);
    EXPECT_EQ(elsewhere(), TEVOperationLockTaken);
}

// A scope becomes part of a folder's path: the journals' folder, which an
// operation holding the lock recovers and empties.
TEST(OperationLockScope, ScopeThatIsNotAPlainNameIsRefused)
{
    constexpr wchar_t kVariable[] = L"TEV_TESTS_PRIVATE_LOCK_SCOPE";
    wchar_t saved[256] = {};
    const DWORD savedLength = GetEnvironmentVariableW(kVariable, saved, 256);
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
        EXPECT_FALSE(TEVEngineRecover(recoveryLog, false, report)) << "no recovery runs under it";
    }
    SetEnvironmentVariableW(kVariable, savedLength > 0 ? saved : nullptr);
}

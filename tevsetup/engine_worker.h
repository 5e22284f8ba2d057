#pragma once

// The engine's side of tevsetup: the operation runs on a thread of its own
// and reaches the window only by posted messages, so that the window never
// waits for the engine; only the question about a file in use is sent, as
// the engine cannot go on without its answer.
//
// The cancel request, set on the window's thread, read on the engine's:
//
//   RUNNING    -> HELD        [Hold: the window asks the person whether to cancel]
//   HELD       -> RUNNING     [Release: the answer was No]
//   HELD       -> CANCELLING  [RequestCancel, Release: the answer was Yes]
//   RUNNING    -> CANCELLING  [RequestCancel: the passive level cancels unasked]
//   CANCELLING -> (engine stops at its next question, rolls back)
//   any        -> COMMITTED   [the engine logs that it commits]
//
// While HELD the engine's thread waits in ShouldContinue, so that nothing
// more is done while the person thinks. Past the commit point the engine
// asks no more and undoes nothing: a request made then is too late, and
// the window offers none. A request is never taken back.
//
// With a pause point the engine's thread stops once in ReportProgress when
// the progress reaches it (or at the commit point), until the window calls
// Resume (the person answered or asked to cancel, or the window is gone).

#include "console_log.h"
#include "operation.h"
#include "setup_options.h"
#include "step_words.h"

#include "tev/handles.h"

#include <windows.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

// What the engine's thread posts to the window.
constexpr UINT kProgressMessage = WM_APP + 1;  // wParam: the shown progress in tenths of a percent
constexpr UINT kStepMessage = WM_APP + 2;      // a new step text: WindowLink::Step()
constexpr UINT kPausedMessage = WM_APP + 3;    // wParam: the percentage the engine waits at, or kPauseAtCommit
constexpr UINT kFinishedMessage = WM_APP + 4;  // EngineWorker::Result() is ready
constexpr UINT kHeldMessage = WM_APP + 5;      // the engine waits in ShouldContinue for the answer
constexpr UINT kCommittedMessage = WM_APP + 6; // the engine passed its commit point
constexpr UINT kRollbackMessage = WM_APP + 7;  // wParam: the share of the rollback done, in tenths of a percent
// Sent, not posted: the engine's thread waits for the answer (a
// TEVInUseAnswer) while a step cannot replace or delete a file held open.
// lParam: the InUseQuestion.
constexpr UINT kInUseMessage = WM_APP + 8;

struct InUseQuestion {
    const wchar_t* path;
    const wchar_t* programs;  // empty when the system names none
};

// The log's messages, as far as the window shows them: the latest step,
// in words, and the rollback's progress.
class WindowLink : public LogSink {
public:
    // Before the operation starts: the payload whose steps are described,
    // or what the steps of an operation without one are part of.
    void LoadSteps(const std::wstring& installDatabase) { steps.Load(installDatabase); }
    void UnlistedSteps(std::wstring doing) { steps.Unlisted(std::move(doing)); }
    // The engine's thread: whether the engine said it rolls back.
    bool RollingBack() const { return steps.RollingBack(); }
    // Null: nobody is shown anything (the quiet UI level).
    void SetWindow(HWND window) { this->window = window; }
    HWND Window() const { return window; }
    void Post(UINT message, WPARAM wParam = 0) const;

    void EngineMessage(int level, const std::string& message) override;
    void HostNote(const std::string&) override {}
    std::wstring Step() const;

    // Called on the engine's thread when it logs that it commits: from
    // then on the operation is kept, whatever the person asks.
    void OnCommitPoint(std::function<void()> call) { commitPoint = std::move(call); }

private:
    std::function<void()> commitPoint;
    StepWords steps;  // the engine's thread only
    std::atomic<HWND> window{nullptr};
    mutable std::mutex guard;
    std::wstring step;
    // One kStepMessage at a time in the window's queue, however fast the
    // engine logs: the window reads the latest step when it comes.
    mutable std::atomic<bool> stepPosted{false};
};

class SetupController : public OperationController {
public:
    // `pauseAt`: a percentage, or kPauseAtCommit for the commit point.
    SetupController(WindowLink& link, HostLog& log, std::optional<int> pauseAt);
    SetupController(const SetupController&) = delete;
    SetupController& operator=(const SetupController&) = delete;

    bool ShouldContinue() override;
    void OperationStarted() override {}
    void ReportProgress(double percentage) override;
    void OperationFinished(bool) override {}
    Outcome OutcomeOf(bool engineResult) const override;

    // From the window's thread.
    void Hold() { ResetEvent(released.get()); }
    void Release() { SetEvent(released.get()); }
    void RequestCancel() { cancel = true; }
    bool CancelRequested() const { return cancel; }
    void Resume() { SetEvent(resume.get()); }
    // True once the engine logged that it commits; set before
    // kCommittedMessage is posted.
    bool PassedCommitPoint() const { return committed; }

    // From the engine's thread, through WindowLink::OnCommitPoint.
    void CommitPointReached();

private:
    void Pause(int at);

    WindowLink& link;
    HostLog& log;
    std::optional<int> pauseAt;
    tev::FileHandle resume;
    tev::FileHandle released;  // signalled unless the window holds the engine
    std::atomic<bool> cancel{false};
    std::atomic<bool> committed{false};
    // Set when ShouldContinue first answered false.
    bool cancelNoted = false;
    ProgressMeter meter;
    int postedTenths = -1;
    // The rollback reports its progress from where the operation stood up
    // to 100 %: its share of that is the rollback's own progress.
    double lastReported = 0;
    std::optional<double> rollbackFrom;
    int postedRollbackTenths = -1;
};

// The operation on its own thread; its end is posted as kFinishedMessage.
class EngineWorker {
public:
    EngineWorker(const HostCommand& command, const HostProgram& program, HostLog& log, std::string logPath,
                 SetupController& controller, WindowLink& link);
    ~EngineWorker();
    EngineWorker(const EngineWorker&) = delete;
    EngineWorker& operator=(const EngineWorker&) = delete;

    void Start();
    // Valid once kFinishedMessage arrived (or after Join).
    const OperationResult& Result() const { return result; }
    void Join();

private:
    const HostCommand& command;
    HostProgram program;
    HostLog& log;
    std::string logPath;
    SetupController& controller;
    WindowLink& link;
    OperationResult result;
    std::thread thread;
};

/*
 * Runs one operation on a thread of its own and turns what it reports into messages posted to the
 * window. Log lines become step texts in WindowLink, while SetupController turns progress into
 * tenths of a percent and blocks the engine's thread on two events until the window's thread sets
 * them. The result is stored before the finishing message is posted.
 */
#include "engine_worker.h"

#include "text.h"

#include <algorithm>
#include <cmath>

void WindowLink::Post(UINT message, WPARAM wParam) const
{
    if (HWND target = window)
        PostMessageW(target, message, wParam, 0);
}

// The engine's lines are for the log; the window says in words what
// they are part of (StepWords), and waits silently through the rest.
void WindowLink::EngineMessage(int, const std::string& message)
{
    if (message == kEngineCommitting && commitPoint)
        commitPoint();
    const std::optional<std::wstring> words = steps.Describe(message);
    if (!words)
        return;
    {
        std::lock_guard<std::mutex> lock(guard);
        step = *words;
    }
    if (message == kEngineRollingBack)
        Post(kRollbackMessage, 0);
    if (!stepPosted.exchange(true))
        Post(kStepMessage);
}

std::wstring WindowLink::Step() const
{
    // Cleared before the text is read: a step that arrives in between posts a new message, at
    // worst for a text already read. The other way round, the newest step could go unannounced.
    stepPosted = false;
    std::lock_guard<std::mutex> lock(guard);
    return step;
}

SetupController::SetupController(WindowLink& link, HostLog& log, std::optional<int> pauseAt)
    : link(link), log(log), pauseAt(pauseAt), resume(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      released(CreateEventW(nullptr, TRUE, TRUE, nullptr))
{
}

bool SetupController::ShouldContinue()
{
    if (WaitForSingleObject(released.get(), 0) == WAIT_TIMEOUT) {
        link.Post(kHeldMessage);
        WaitForSingleObject(released.get(), INFINITE);
    }
    // Read after the wait, so a cancel requested while the engine was held counts at once.
    if (!cancel)
        return true;
    if (!cancelNoted) {
        cancelNoted = true;
        log.Note("Cancelled by the user: stopping and rolling back.");
    }
    return false;
}

void SetupController::ReportProgress(double percentage)
{
    if (link.RollingBack()) {
        if (!rollbackFrom)
            rollbackFrom = lastReported;
        // If the operation stood at 40 and the rollback reports 70, the span is 60 and the share
        // 0.5, posted as 500.
        const double span = 100 - *rollbackFrom;
        const double share = span <= 0 ? 1 : std::clamp((percentage - *rollbackFrom) / span, 0.0, 1.0);
        const int tenths = static_cast<int>(std::floor(share * 1000));
        if (tenths != postedRollbackTenths) {
            postedRollbackTenths = tenths;
            link.Post(kRollbackMessage, static_cast<WPARAM>(tenths));
        }
        return;
    }
    lastReported = percentage;
    if (!meter.Report(percentage))
        return;
    const int tenths = static_cast<int>(std::floor(meter.Shown() * 10));
    if (tenths != postedTenths) {
        postedTenths = tenths;
        link.Post(kProgressMessage, static_cast<WPARAM>(tenths));
    }
    if (pauseAt && *pauseAt < kPauseAtCommit && meter.Shown() >= *pauseAt)
        Pause(*pauseAt);
}

void SetupController::CommitPointReached()
{
    committed = true;
    link.Post(kCommittedMessage);
    if (pauseAt == kPauseAtCommit)
        Pause(kPauseAtCommit);
}

void SetupController::Pause(int at)
{
    // Cleared first, so the engine stops here once at most. Without a window nobody could call
    // Resume, and the wait would not end.
    pauseAt.reset();
    if (link.Window() == nullptr)
        return;
    link.Post(kPausedMessage, static_cast<WPARAM>(at));
    WaitForSingleObject(resume.get(), INFINITE);
}

// As tevhost: an uninstall walks on past a refusal, so an engine's true
// does not prove that every step ran.
Outcome SetupController::OutcomeOf(bool engineResult) const
{
    // A request that came after the engine's last question changes nothing if the engine
    // succeeded: the outcome is then Succeeded.
    if (cancel && (cancelNoted || !engineResult))
        return Outcome::Cancelled;
    return engineResult ? Outcome::Succeeded : Outcome::Failed;
}

EngineWorker::EngineWorker(const HostCommand& command, const HostProgram& program, HostLog& log, std::string logPath,
                           SetupController& controller, WindowLink& link)
    : command(command), program(program), log(log), logPath(std::move(logPath)), controller(controller), link(link)
{
}

EngineWorker::~EngineWorker()
{
    Join();
}

void EngineWorker::Start()
{
    thread = std::thread([this] {
        result = RunOperation(command, program, log, logPath, controller);
        link.Post(kFinishedMessage);
    });
}

void EngineWorker::Join()
{
    if (thread.joinable())
        thread.join();
}

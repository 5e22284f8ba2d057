#pragma once

#include "console_log.h"
#include "operation.h"

#include "tev/engine.h"

#include <windows.h>

#include <atomic>

// The user's request to stop, fed by console control events on the thread
// that the system starts for them, read by the engine's thread:
//
//   IDLE       -> RUNNING     [OperationStarting]
//   RUNNING    -> CANCELLING  [OnControlEvent: the first Ctrl-C or Ctrl-Break]
//   RUNNING    -> IDLE        [OperationEnded]
//   CANCELLING -> CANCELLED   [OperationEnded]; Requested() stays true
//
// While RUNNING, CANCELLING or CANCELLED every Ctrl-C is taken (the process
// lives on to roll back, then to report the cancel) and any after the first
// changes nothing. While IDLE it is left to the system's default handling,
// which ends the process. A cancelled operation never goes back to IDLE:
// the system's ending would replace the exit code that reports the cancel
// (Wine ends such a process with 0).
class CancelRequest {
public:
    void OperationStarting() { running = true; }
    void OperationEnded() { running = false; }
    // The answer for the console control handler: true when the event was taken.
    bool OnControlEvent(DWORD event);
    bool Requested() const { return requested; }

private:
    std::atomic<bool> running{false};
    std::atomic<bool> requested{false};
};

// Routes console control events to a CancelRequest while it lives. When
// that request was made, the events are still taken after it, until the
// process has exited.
class ConsoleCancelHandler {
public:
    explicit ConsoleCancelHandler(CancelRequest& request);
    ~ConsoleCancelHandler();
    ConsoleCancelHandler(const ConsoleCancelHandler&) = delete;
    ConsoleCancelHandler& operator=(const ConsoleCancelHandler&) = delete;

private:
    const CancelRequest& request;
};

// The engine's controller: answers ShouldContinue from the cancel request
// and draws the progress it reports.
class HostController : public OperationController {
public:
    HostController(Console& console, HostLog& log, const CancelRequest& cancel);

    bool ShouldContinue() override;
    void OperationStarted() override;
    void ReportProgress(double percentage) override;
    void OperationFinished(bool result) override;

    // Cancelled when the user asked to stop and the engine either stopped
    // short of a step or failed, whatever it answered; otherwise the
    // engine's answer. An uninstall walks on past a refusal, so an engine's
    // true does not prove that every step ran.
    Outcome OutcomeOf(bool engineResult) const override;
    // Leaves the progress bar with the outcome.
    void OperationEnded(Outcome outcome) override;

private:
    Console& console;
    HostLog& log;
    const CancelRequest& cancel;
    // Set when ShouldContinue first answered false.
    bool cancelNoted = false;
};

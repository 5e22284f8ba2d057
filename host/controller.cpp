/*
 * Carries a Ctrl-C from the console to the engine and reports how the run ended. Windows calls
 * OnConsoleControl on a thread of its own, which marks the active CancelRequest; the engine learns
 * of it when it next asks ShouldContinue, and OutcomeOf then tells a cancel from a failure.
 */
#include "controller.h"

#include <cstdio>

namespace {

bool IsCancelEvent(DWORD event)
{
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
}

// Console control handlers take no context; the one request they feed.
std::atomic<CancelRequest*> activeRequest{nullptr};
// Set when a request that was made has gone: the process is reporting the cancel.
std::atomic<bool> cancelledBefore{false};

BOOL WINAPI OnConsoleControl(DWORD event)
{
    CancelRequest* request = activeRequest.load();
    if (request == nullptr)
        return IsCancelEvent(event) && cancelledBefore ? TRUE : FALSE;
    return request->OnControlEvent(event) ? TRUE : FALSE;
}

} // namespace

bool CancelRequest::OnControlEvent(DWORD event)
{
    if (!IsCancelEvent(event))
        return false;
    // While nothing runs the event is left to the default handler, which ends the process. After a
    // request, further presses are swallowed so that the rollback can go on.
    if (!running && !requested)
        return false;
    requested = true;
    return true;
}

ConsoleCancelHandler::ConsoleCancelHandler(CancelRequest& request) : request(request)
{
    // Set before the handler is registered, so that its first call finds the request.
    activeRequest = &request;
    // A process started in a new process group begins with Ctrl-C ignored.
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

ConsoleCancelHandler::~ConsoleCancelHandler()
{
    if (request.Requested())
        cancelledBefore = true;
    activeRequest = nullptr;
    // After a cancel the handler stays registered and answers TRUE, so another Ctrl-C does not end
    // the process while it reports.
    if (!cancelledBefore)
        SetConsoleCtrlHandler(OnConsoleControl, FALSE);
}

HostController::HostController(Console& console, HostLog& log, const CancelRequest& cancel)
    : console(console), log(log), cancel(cancel)
{
}

bool HostController::ShouldContinue()
{
    if (!cancel.Requested())
        return true;
    if (!cancelNoted) {
        cancelNoted = true;
        log.Note("Cancelled by the user: stopping and rolling back.");
    }
    return false;
}

void HostController::OperationStarted()
{
    log.FileNote("The engine started the operation.");
}

void HostController::ReportProgress(double percentage)
{
    console.ShowProgress(percentage);
}

void HostController::OperationFinished(bool result)
{
    console.EndProgress(OutcomeOf(result));
    log.FileNote(std::string("The engine finished the operation: ") + (result ? "success." : "failure."));
}

Outcome HostController::OutcomeOf(bool engineResult) const
{
    // A cancel that came too late does not count: if ShouldContinue did not report it and the
    // engine succeeded, the outcome is Succeeded.
    if (cancel.Requested() && (cancelNoted || !engineResult))
        return Outcome::Cancelled;
    return engineResult ? Outcome::Succeeded : Outcome::Failed;
}

void HostController::OperationEnded(Outcome outcome)
{
    console.EndProgress(outcome);
}

#include "controller.h"

#include <cstdio>

namespace {

// Console control handlers take no context; the one request they feed.
std::atomic<CancelRequest*> activeRequest{nullptr};

BOOL WINAPI OnConsoleControl(DWORD event)
{
    CancelRequest* request = activeRequest.load();
    return request != nullptr && request->OnControlEvent(event) ? TRUE : FALSE;
}

} // namespace

bool CancelRequest::OnControlEvent(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return false;
    if (!running)
        return false;
    requested = true;
    return true;
}

ConsoleCancelHandler::ConsoleCancelHandler(CancelRequest& request)
{
    activeRequest = &request;
    // A process started in a new process group begins with Ctrl-C ignored.
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

ConsoleCancelHandler::~ConsoleCancelHandler()
{
    SetConsoleCtrlHandler(OnConsoleControl, FALSE);
    activeRequest = nullptr;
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
    if (cancel.Requested() && (cancelNoted || !engineResult))
        return Outcome::Cancelled;
    return engineResult ? Outcome::Succeeded : Outcome::Failed;
}

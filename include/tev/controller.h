#pragma once

// The host's side of an operation. The engine asks it whether to go on and
// tells it of start, progress and end, always on the thread that called the
// export: OperationStarted, then any number of ShouldContinue and
// ReportProgress calls, then OperationFinished (not called when an exception
// ended the operation). Command libraries receive the same object.
class TEVController {
public:
    virtual ~TEVController() = default;

    // False asks the engine to stop: the current command is skipped, the
    // sequence ends and the install is rolled back.
    virtual bool ShouldContinue() = 0;
    virtual void OperationStarted() = 0;
    // Percent of the whole operation, 0 to 100, never decreasing within a phase.
    virtual void ReportProgress(double percentage) = 0;
    virtual void OperationFinished(bool result) = 0;
};

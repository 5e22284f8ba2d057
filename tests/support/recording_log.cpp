/*
 * Records what the engine reports and answers its questions, so that a test can check both
 * afterwards. Messages are kept in order of arrival. The searches by code depend on the prefix
 * that FormatCode hands out, and ShouldContinue can be set to cancel after a given number of
 * answers.
 */
#include "support/recording_log.h"

void RecordingLog::LogMessage(int level, const std::string& message)
{
    messages.push_back({level, message});
}

std::string RecordingLog::FormatCode(const char* code, int)
{
    return std::string(code) + ": ";
}

void RecordingLog::SetLoggingEnabled(bool enabled)
{
    loggingSwitches.push_back(enabled);
}

std::vector<LoggedMessage> RecordingLog::WithCode(const std::string& code) const
{
    std::vector<LoggedMessage> found;
    // Must match what FormatCode returns. The colon keeps DB00 from matching DB009.
    const std::string prefix = code + ": ";
    for (const LoggedMessage& message : messages) {
        if (message.text.rfind(prefix, 0) == 0)
            found.push_back(message);
    }
    return found;
}

int RecordingLog::CountCode(const std::string& code) const
{
    return static_cast<int>(WithCode(code).size());
}

bool RecordingLog::Contains(const std::string& text) const
{
    for (const LoggedMessage& message : messages) {
        if (message.text.find(text) != std::string::npos)
            return true;
    }
    return false;
}

std::string RecordingLog::Dump() const
{
    std::string dump;
    for (const LoggedMessage& message : messages)
        dump += "[" + std::to_string(message.level) + "] " + message.text + "\n";
    return dump;
}

bool RecordingController::ShouldContinue()
{
    // Counted before the answer, so refusals count too. With continueAnswersLeft at 1 the first
    // question gets true and the later ones false, since 0 is not lowered further; -1 stays -1.
    ++continueQuestions;
    if (continueAnswersLeft < 0)
        return true;
    if (continueAnswersLeft == 0)
        return false;
    --continueAnswersLeft;
    return true;
}

void RecordingController::OperationStarted()
{
    ++started;
}

void RecordingController::ReportProgress(double percentage)
{
    progress.push_back(percentage);
}

void RecordingController::OperationFinished(bool result)
{
    ++finished;
    finishedResult = result;
}

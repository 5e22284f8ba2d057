#pragma once

#include "tev/controller.h"
#include "tev/log_appender.h"

#include <string>
#include <vector>

struct LoggedMessage {
    int level;
    std::string text;
};

// A host's appender that keeps every message; prefixes are "CODE: ".
class RecordingLog : public LogAppender {
public:
    using LogAppender::LogMessage;
    void LogMessage(int level, const std::string& message) override;
    std::string FormatCode(const char* code, int level) override;
    void SetLoggingEnabled(bool enabled) override;

    // Messages whose text begins with the prefix of `code`.
    std::vector<LoggedMessage> WithCode(const std::string& code) const;
    int CountCode(const std::string& code) const;
    bool Contains(const std::string& text) const;
    std::string Dump() const;

    std::vector<LoggedMessage> messages;
    std::vector<bool> loggingSwitches;
};

// A host's controller that records what the engine told it.
class RecordingController : public TEVController {
public:
    bool ShouldContinue() override;
    void OperationStarted() override;
    void ReportProgress(double percentage) override;
    void OperationFinished(bool result) override;

    int started = 0;
    int finished = 0;
    bool finishedResult = false;
    int continueAnswersLeft = -1;  // negative: always continue
    int continueQuestions = 0;
    std::vector<double> progress;
};

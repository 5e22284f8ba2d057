#pragma once

#include "tev/api.h"

#include <string>

// Message levels; smaller is more severe. What a host does with them is its
// own affair.
enum TEVLogLevel : int {
    TEVLevelFatal = 1,     // ends the operation or makes a file unusable
    TEVLevelHandled = 2,   // a failure the engine handles and reports
    TEVLevelCommand = 3,   // one command failed; database fallbacks
    TEVLevelProgress = 4,  // start and end of a sequence, counts
    TEVLevelDetail = 5,
};

// The log shared by host, engine and command libraries. The host implements
// LogMessage, FormatCode and SetLoggingEnabled; the formatting operations are
// the engine's. Levels run from 1 (a failure that ends the operation) to 5
// (detail). A message code ("DW063") travels separately: the host turns it
// into a prefix, which is placed directly before the message text.
//
// Formats follow C99 printf rules in both the narrow and the wide forms:
// "%s" takes a narrow char string and "%ls" a wide one. A formatted text is
// cut to 4095 bytes (narrow) or 4095 UTF-16 units (wide); wide text reaches
// LogMessage as UTF-8.
class TEV_API LogAppender {
public:
    virtual ~LogAppender() = default;

    virtual void LogMessage(int level, const std::string& message) = 0;
    virtual void LogFormatWide(int level, const wchar_t* format, ...);
    virtual void LogFormat(int level, const char* format, ...) TEV_PRINTF(3, 4);
    virtual void LogCodeFormatWide(int level, const char* code, const wchar_t* format, ...);
    virtual void LogCodeFormat(int level, const char* code, const char* format, ...) TEV_PRINTF(4, 5);
    virtual std::string FormatCode(const char* code, int level) = 0;
    virtual void SetLoggingEnabled(bool enabled) = 0;

    void LogCode(int level, const char* code, const std::string& message);
    void LogCode(int level, const char* code, const std::wstring& message);
    // Does nothing when `message` is null.
    void LogCode(int level, const char* code, const char* message);
    // Does nothing when `message` is null.
    void LogMessage(int level, const char* message);

    static constexpr size_t kFormatBufferSize = 4096;
};

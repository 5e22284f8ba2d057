// tevhost: runs one payload operation through TEVEngine.dll from the
// command line and prints every message of the engine with its level.
//
//   tevhost <payload> [NAME=VALUE ...]
//
// Exit code 0 when the operation succeeded, 1 when it failed, 87 for a bad
// command line.

#include "engine/engine.h"

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string ToUtf8(const std::wstring& text)
{
    if (text.empty())
        return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string result(static_cast<size_t>(size > 0 ? size : 0), '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size, nullptr,
                            nullptr);
    return result;
}

class ConsoleLog : public LogAppender {
public:
    using LogAppender::LogMessage;
    void LogMessage(int level, const std::string& message) override
    {
        if (enabled)
            std::printf("[%d] %s\n", level, message.c_str());
        else
            ++suppressed;
    }
    std::string FormatCode(const char* code, int) override { return std::string(code) + ": "; }
    void SetLoggingEnabled(bool enable) override { enabled = enable; }

    int suppressed = 0;

private:
    bool enabled = true;
};

class ConsoleController : public TEVController {
public:
    bool ShouldContinue() override { return true; }
    void OperationStarted() override { std::printf("operation started\n"); }
    void ReportProgress(double percentage) override { std::printf("progress %.1f%%\n", percentage); }
    void OperationFinished(bool result) override
    {
        std::printf("operation finished: %s\n", result ? "success" : "failure");
    }
};

int Usage(const char* reason)
{
    std::fprintf(stderr, "tevhost: %s\nusage: tevhost <payload> [NAME=VALUE ...]\n", reason);
    return 87;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc < 2)
        return Usage("no payload given");
    const std::wstring payload = argv[1];
    PropertyMap properties;
    for (int i = 2; i < argc; ++i) {
        const std::wstring argument = argv[i];
        const size_t equals = argument.find(L'=');
        if (equals == std::wstring::npos || equals == 0)
            return Usage(("not a NAME=VALUE property: " + ToUtf8(argument)).c_str());
        properties[argument.substr(0, equals)] = argument.substr(equals + 1);
    }

    ConsoleLog log;
    ConsoleController controller;
    const bool result = TEVEngineDoPayloadOperation(controller, log, payload, properties, {});
    if (log.suppressed > 0)
        std::printf("(%d messages suppressed by the engine)\n", log.suppressed);
    std::fflush(stdout);
    return result ? 0 : 1;
}

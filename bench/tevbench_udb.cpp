// The engine's uninstall database creation after an install of COUNT
// commands, without performing them: each command hands over its undo row as
// the standard command library's file and registry commands do. The time of
// the engine's own path (its path made, the template copied, the rows, the
// commit, the move into place) goes to TIMEFILE when one is named.
#include "tevbench_udb.h"

#include "engine/tev_engine.h"
#include "tev/command.h"
#include "tev/controller.h"
#include "tev/log_appender.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

// Keeps the first failure only; the run fails when there is one.
class QuietLog : public LogAppender {
public:
    using LogAppender::LogMessage;
    void LogMessage(int level, const std::string& message) override
    {
        if (level <= TEVLevelHandled && firstFailure.empty())
            firstFailure = message;
    }
    std::string FormatCode(const char* code, int) override { return std::string(code) + ": "; }
    void SetLoggingEnabled(bool) override {}

    std::string firstFailure;
};

class SilentController : public TEVController {
public:
    bool ShouldContinue() override { return true; }
    void OperationStarted() override {}
    void ReportProgress(double) override {}
    void OperationFinished(bool) override {}
};

// An installed file (nine in ten) or a registry value (the tenth), holding
// what it changed as the standard commands do.
class BenchCommand : public TEVCommand {
public:
    BenchCommand(LogAppender& logger, int index, const std::wstring& folder) : TEVCommand(logger)
    {
        installSequenceNumber = static_cast<uint32_t>(index + 1);
        performed = true;
        const std::wstring number = std::to_wstring(index);
        registry = index % 10 == 9;
        if (registry) {
            key = L"Software\\TEVBench\\key" + number;
            name = L"value" + number;
        } else {
            target = folder + L"\\folder" + std::to_wstring(index % 20) + L"\\file" + number + L".txt";
        }
    }

    std::string GetCommandName() override { return registry ? "RegistryWrite" : "InstallFile"; }
    bool GetUnistallDBQueryString(std::list<UninstallDBQuery>& queries) override
    {
        std::string values;
        if (registry) {
            TEVAppendSqlText(values, L"HKLM");
            TEVAppendSqlText(values, key);
            TEVAppendSqlText(values, name);
            TEVAppendSqlText(values, std::to_wstring(16));
            queries.push_back({"RegistryDeleteV2", values});
        } else {
            TEVAppendSqlText(values, target);
            queries.push_back({"DeleteFile", values});
        }
        return true;
    }
    bool DoPerform() override { return true; }
    bool DoRollback() override { return true; }
    bool DoCommit() override { return true; }

private:
    bool registry;
    std::wstring target;
    std::wstring key;
    std::wstring name;
};

} // namespace

int RunUninstallDatabaseBench(int argc, wchar_t** argv)
{
    if (argc != 6 && argc != 7) {
        std::fwprintf(stderr, L"usage: tevbench udb COUNT CODE TEMPLATE INSTALLDIR [TIMEFILE]\n");
        return 2;
    }
    const int count = _wtoi(argv[2]);
    const std::wstring installDir = argv[5];
    QuietLog log;
    SilentController controller;
    {
        const PropertyMap properties{{L"veltoCode", argv[3]},
                                     {L"INSTALLDIR", installDir},
                                     {L"installMode", L"Install"},
                                     {L"UninstallDBTemplatePath", argv[4]}};
        TEVEngineWin engine(&controller, log, installDir, properties, {});
        engine.performedCommands.reserve(static_cast<size_t>(count));
        for (int index = 0; index < count; ++index)
            engine.performedCommands.push_back(new BenchCommand(log, index, installDir));
        LARGE_INTEGER start, end, frequency;
        QueryPerformanceCounter(&start);
        const bool written = engine.CreateUninstallDataBase(count);
        QueryPerformanceCounter(&end);
        QueryPerformanceFrequency(&frequency);
        if (!written || !log.firstFailure.empty()) {
            std::fprintf(stderr, "tevbench: the uninstall database was not written: %s\n", log.firstFailure.c_str());
            return 1;
        }
        if (argc == 7) {
            FILE* times = _wfopen(argv[6], L"w");
            if (times == nullptr)
                return 1;
            std::fprintf(times, "%.6f\n", double(end.QuadPart - start.QuadPart) / double(frequency.QuadPart));
            std::fclose(times);
        }
    }
    return 0;
}

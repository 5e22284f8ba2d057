// tevsetup: the installer's window over TEVEngine.dll. The command line,
// the log and the exit codes are tevhost's (see setup_options.h); the
// payload lies beside the program unless one is named.

#include "engine_worker.h"
#include "library_search.h"
#include "exit_codes.h"
#include "install_database.h"
#include "payload_info.h"
#include "quiet_log.h"
#include "setup_options.h"
#include "strings.h"
#include "text.h"
#include "wizard.h"

#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

namespace {

std::wstring FolderOf(const std::wstring& path)
{
    const size_t separator = path.find_last_of(L"\\/");
    return separator == std::wstring::npos ? L"." : path.substr(0, separator);
}

// For a message box before the window exists: the command line was wrong
// or the log cannot be written.
void Complain(const SetupOptions& options, const std::string& text)
{
    if (options.ui == UiLevel::Full)
        MessageBoxW(nullptr, Wide(text).c_str(), L"Setup", MB_OK | MB_ICONERROR);
}

// The name and version that the installed product registered, for the
// confirmation of an uninstall by code, and its folder.
void RegisteredProduct(const std::wstring& code, PayloadInfo& info, std::wstring* location = nullptr)
{
    const std::wstring key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + code;
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        wchar_t name[512], version[128];
        DWORD nameSize = sizeof name, versionSize = sizeof version;
        if (RegGetValueW(root, key.c_str(), L"DisplayName", RRF_RT_REG_SZ, nullptr, name, &nameSize) != ERROR_SUCCESS)
            continue;
        info.name = name;
        if (RegGetValueW(root, key.c_str(), L"DisplayVersion", RRF_RT_REG_SZ, nullptr, version, &versionSize)
            == ERROR_SUCCESS)
            info.version = version;
        wchar_t folder[MAX_PATH + 1];
        DWORD folderSize = sizeof folder;
        if (location != nullptr
            && RegGetValueW(root, key.c_str(), L"InstallLocation", RRF_RT_REG_SZ, nullptr, folder, &folderSize)
                   == ERROR_SUCCESS)
            *location = folder;
        return;
    }
}

// A controller for a look that asks nothing and reports nothing.
class LookOnly : public TEVController {
public:
    bool ShouldContinue() override { return true; }
    void OperationStarted() override {}
    void ReportProgress(double) override {}
    void OperationFinished(bool) override {}
};

// Whether another payload operation holds the machine's lock now: taken
// and released at once when it is free.
bool AnotherOperationRuns()
{
    LookOnly look;
    QuietLog quiet;
    TEVOperationLock* lock = nullptr;
    const int32_t answer = TEVEngineAcquireOperationLock(look, quiet, 0, lock);
    if (answer == TEVOperationLockTaken)
        TEVEngineReleaseOperationLock(lock);
    return answer == TEVOperationLockBusy;
}

int Run(const SetupOptions& options)
{
    const HostCommand& command = options.parsed.command;
    if (!command.logFile.empty() && !command.payload.empty() && LogLiesInPayload(command.logFile, command.payload)) {
        Complain(options, "The log " + Utf8(command.logFile) + " would lie inside the payload, where writing it "
                          "would replace its files: choose a file elsewhere.");
        return exit_code::kBadCommandLine;
    }
    const std::wstring requestedLog = command.logFile.empty() ? DefaultLogPath(L"tevsetup") : command.logFile;
    LogFile file;
    if (!file.Open(requestedLog, command.jsonLog ? LogFormat::Json : LogFormat::Text)) {
        const DWORD error = GetLastError();
        Complain(options, "Cannot open the log file " + Utf8(requestedLog) + ": " + SystemErrorText(error));
        return exit_code::kLogFileFailed;
    }
    WindowLink link;
    HostLog log(link, file, 5, "tevsetup");
    log.FileNote(CommandLineText("tevsetup", options.arguments));

    const std::wstring program = OwnProgramPath();
    HostCommand toRun = command;
    // The uninstall template travels in the setup folder, beside the program.
    const std::wstring beside = FolderOf(program) + L"\\Uninstall.db";
    if (toRun.properties.count(L"UninstallDBTemplatePath") == 0 && GetFileAttributesW(beside.c_str()) != INVALID_FILE_ATTRIBUTES)
        toRun.properties[L"UninstallDBTemplatePath"] = beside;

    // What a person knows an installed payload by: "Name version", or its code.
    auto knownAs = [](const std::wstring& code) {
        PayloadInfo installed;
        RegisteredProduct(code, installed);
        return installed.name.empty()      ? code
            : installed.version.empty() ? installed.name
                                        : installed.name + L" " + installed.version;
    };
    PayloadInfo payload;
    bool installed = false;
    std::wstring installedFolder, newerInstalled, damage;
    if (!toRun.payload.empty()) {
        damage = PayloadDamage(FullPath(toRun.payload));
        if (!ReadPayloadInfo(FullPath(toRun.payload), payload))
            log.FileNote("The payload's Install.db cannot be read; the engine reports why.");
        for (const std::wstring& older : PayloadUpgradeCodes(FullPath(toRun.payload))) {
            if (IsInstalled(older))
                payload.upgrades.push_back(knownAs(older));
        }
        // The wizard asks what to do with what is installed; the quiet and
        // passive levels leave the refusal to the operation, as tevhost does.
        const auto givenCode = toRun.properties.find(L"veltoCode");
        const std::wstring code = givenCode != toRun.properties.end() ? givenCode->second : payload.code;
        if (toRun.verb == Verb::Install && !code.empty()) {
            PayloadInfo ignored;
            installed = IsInstalled(code);
            if (installed)
                RegisteredProduct(code, ignored, &installedFolder);
            else if (!toRun.allowDowngrade)
                if (const std::vector<std::wstring> newer = InstalledPayloadsReplacing(code); !newer.empty())
                    newerInstalled = knownAs(newer.front());
        }
    } else if (!toRun.code.empty()) {
        RegisteredProduct(toRun.code, payload);
    }
    const HostProgram host{"tevsetup", program};

    if (options.ui == UiLevel::Quiet) {
        SetupController controller(link, log, std::nullopt);
        return RunOperation(toRun, host, log, Utf8(file.Path()), controller).exitCode;
    }
    // Told on the wizard's first page, where the person may still leave;
    // going on waits for the other operation instead of failing with 1618.
    // The passive level asks nobody and ends with 1618, as tevhost does.
    const bool anotherRuns = options.ui == UiLevel::Full && toRun.waitSeconds == 0 && AnotherOperationRuns();
    if (anotherRuns) {
        toRun.waitSeconds = -1;
        log.FileNote("Another installation is running: the setup waits for it once it is started.");
    }
    return RunWizard({options, toRun, payload, host, log, link, Utf8(file.Path()), file.Path(), installed,
                      installedFolder, newerInstalled, damage, anotherRuns});
}

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    RestrictLibrarySearch();
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    const std::vector<std::wstring> arguments(argv + (count > 0 ? 1 : 0), argv + count);
    LocalFree(argv);

    const SetupOptions options = ParseSetupCommandLine(arguments, PayloadBesideProgram(FolderOf(OwnProgramPath())));
    if (options.uiLanguage)
        ChooseLanguage(*options.uiLanguage);
    int exitCode = exit_code::kSuccess;
    switch (options.parsed.outcome) {
    case ParsedCommandLine::Outcome::Help:
        AppendToTextsFile(options.textsFile, L"help:\r\n" + Wide(SetupUsageText()));
        if (options.ui != UiLevel::Quiet)
            MessageBoxW(nullptr, Wide(SetupUsageText()).c_str(), L"Setup", MB_OK | MB_ICONINFORMATION);
        break;
    case ParsedCommandLine::Outcome::Error:
        Complain(options, "tevsetup: " + options.parsed.error + "\n\n" + SetupUsageText());
        exitCode = exit_code::kBadCommandLine;
        break;
    case ParsedCommandLine::Outcome::Run: exitCode = Run(options); break;
    }
    // Wine hands a Unix parent only the low byte of the exit code.
    AppendToTextsFile(options.textsFile, L"exit code: " + std::to_wstring(exitCode) + L"\r\n");
    return exitCode;
}

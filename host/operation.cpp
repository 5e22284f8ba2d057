/*
 * Runs a host command under the machine's operation lock and turns its end into a log line, an
 * exit code and a one-line reason. RunOperation takes the lock before it looks at what is
 * installed, then refuses, hands a recovery to RunRecovery, or settles the payload code, the
 * payloads to upgrade and the uninstaller copy before it calls the engine. The copy must exist by
 * then, because its path reaches the engine as a property. Afterwards copies are dropped by what
 * is installed at that moment, not by what was asked for. The path and command line helpers stand
 * apart and need no lock.
 */
#include "operation.h"

#include "exit_codes.h"
#include "host_copy.h"
#include "install_database.h"
#include "quiet_log.h"
#include "text.h"

#include "tev/path.h"
#include "tev/std_commands.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iterator>

namespace {

// The engine's operation lock, released however the run ends.
struct OperationLockHold {
    OperationLockHold() = default;
    // Runs on each return of RunOperation, refusals included. When the lock was not had, `lock` is
    // still null and the release does nothing.
    ~OperationLockHold() { TEVEngineReleaseOperationLock(lock); }
    // A copy would release the same lock a second time.
    OperationLockHold(const OperationLockHold&) = delete;
    OperationLockHold& operator=(const OperationLockHold&) = delete;

    TEVOperationLock* lock = nullptr;
};

// Two decimals whatever the clock's own unit: 1500 ms gives "1.50 s".
std::string Seconds(std::chrono::steady_clock::duration elapsed)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", std::chrono::duration<double>(elapsed).count());
    return text;
}

// "recover": the lock is the host's already.
OperationResult RunRecovery(const HostCommand& command, HostLog& log, const std::string& logPath)
{
    TEVRecoveryReport report;
    // The engine takes the operation lock here without waiting. This thread holds it already, so
    // the call goes ahead; on another thread it would find the lock busy and answer false.
    if (!TEVEngineRecover(log, command.discard, report)) {
        log.Note("Recovery was not run (exit code 1603). Log: " + logPath);
        return {exit_code::kFailed, Outcome::Failed, log.GravestMessage()};
    }
    // Orphaned backups do not count here, so this line can be followed by lines that name some.
    if (report.rolledBack + report.completed == 0 && report.failures.empty())
        log.Note("Nothing was left to recover.");
    if (report.rolledBack > 0)
        log.Note("Rolled back " + std::to_string(report.rolledBack) + " interrupted operation(s).");
    if (report.completed > 0)
        log.Note("Completed " + std::to_string(report.completed) + " interrupted operation(s).");
    for (const std::wstring& failure : report.failures)
        log.Note("Could not be undone: " + Utf8(failure));
    for (const std::wstring& orphan : report.orphans)
        log.Note("Backup that no journal names (kept; --discard removes it): " + Utf8(orphan));
    // Orphans leave the result a success; one step that could not be undone makes it a failure,
    // even if other operations were rolled back.
    const bool succeeded = report.failures.empty();
    const int exitCode = succeeded ? exit_code::kSuccess : exit_code::kFailed;
    log.Note("Recovery " + std::string(succeeded ? "succeeded" : "failed") + " (exit code " + std::to_string(exitCode)
             + "). Log: " + logPath);
    // The log has a line for each failure, the reason names just the first. front() is reached
    // only when the list is not empty.
    return {exitCode, succeeded ? Outcome::Succeeded : Outcome::Failed,
            succeeded ? std::string() : "Could not be undone: " + Utf8(report.failures.front())};
}

} // namespace

std::wstring FullPath(const std::wstring& path)
{
    wchar_t full[MAX_PATH * 4];
    const DWORD length = GetFullPathNameW(path.c_str(), static_cast<DWORD>(std::size(full)), full, nullptr);
    // Zero means the call failed. A buffer that is too small gives the size needed, which is not
    // below the buffer's size, so both cases fall back to `path` as it came.
    return length > 0 && length < std::size(full) ? std::wstring(full, length) : path;
}

// A payload file (.zip, .dmg) counts with its folder, where its Install.db lies.
bool LogLiesInPayload(const std::wstring& logFile, const std::wstring& payload)
{
    const std::wstring log = FullPath(logFile);
    std::wstring folder = FullPath(payload);
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    // A path that does not exist is taken as a folder and keeps its last part; an existing file is
    // cut back to the folder around it.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        folder = folder.substr(0, folder.find_last_of(L'\\'));
    while (folder.size() > 3 && folder.back() == L'\\')
        folder.pop_back();
    // The separator must stand right after the folder's name. With the folder C:\pay (6
    // characters), C:\pay\x.log has it at index 6 and matches, while C:\payroll\x.log has an "r"
    // there and does not. The size test comes first so that the index is valid.
    return log.size() > folder.size() && log[folder.size()] == L'\\' && SamePath(log.substr(0, folder.size()), folder);
}

std::wstring OwnProgramPath()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        // A path cut short is reported with the full buffer size, so only a smaller length is a
        // whole path. A failed call gives 0 and so an empty string.
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        // 260 characters become 520, then 1040, until the path fits.
        path.resize(path.size() * 2);
    }
}

std::string CommandLineText(const char* program, const std::vector<std::wstring>& arguments)
{
    std::string text = program;
    for (const std::wstring& argument : arguments) {
        const std::string utf8 = Utf8(argument);
        // Quotes keep an argument with a space in one piece and make an empty one visible:
        // install, C:\My App and an empty argument read install "C:\My App" "".
        text += utf8.find(' ') == std::string::npos && !utf8.empty() ? " " + utf8 : " \"" + utf8 + "\"";
    }
    return text;
}

OperationResult RunOperation(const HostCommand& command, const HostProgram& program, HostLog& log,
                          const std::string& logPath, OperationController& controller)
{
    // A code takes precedence over a payload path; from here on `target` is one or the other, and
    // `byCode` says which.
    const bool byCode = !command.code.empty();
    const std::wstring target = byCode ? command.code : FullPath(command.payload);
    // A recovery has no payload: "Recovery", not "Recovery of ".
    const std::string operation =
        command.verb == Verb::Recover ? OperationName(command) : OperationName(command) + " of " + Utf8(target);
    PropertyMap properties = EngineProperties(command);
    // A first value, the running program itself. It is replaced below when the payload has, or
    // gets, a copy of its own.
    properties[stdcommands::kHostProgramProperty] = program.path;
    if (!byCode && command.verb != Verb::Uninstall && command.verb != Verb::Recover) {
        for (const auto& [name, value] : PayloadPropertyDefaults(target))
            properties.emplace(name, value);  // the command line's value wins
    }

    // Taken before the lock, so the time in the summary includes the wait for another operation.
    const auto start = std::chrono::steady_clock::now();
    // The way out for an operation that does not reach the engine. An empty reason means that the
    // log already holds the cause, and its gravest message is returned instead. The controller's
    // OperationEnded is not called on this path.
    auto refused = [&](const std::string& reason, int exitCode) {
        if (!reason.empty())
            log.Note(reason);
        log.Note(operation + " was not run (exit code " + std::to_string(exitCode) + "). Log: " + logPath);
        const Outcome outcome = exitCode == exit_code::kCancelled ? Outcome::Cancelled : Outcome::Failed;
        return OperationResult{exitCode, outcome, reason.empty() ? log.GravestMessage() : reason};
    };

    // Held from before the look at the machine to the end of the operation,
    // so that the operation meets what the look saw: an install that waited
    // for one of the same payload finds it installed.
    OperationLockHold hold;
    const std::string name = program.name;
    switch (TEVEngineAcquireOperationLock(controller, log, command.waitSeconds, hold.lock)) {
    case TEVOperationLockTaken: break;
    case TEVOperationLockBusy:
        // After a wait, advice to use --wait would be pointless, so the reason stays empty and the
        // log's own message stands in.
        return refused(command.waitSeconds == 0 ? "Another installation is already in progress on this machine; "
                                                  "give --wait [SECONDS] to wait for it to end."
                                                : "",
                       exit_code::kAnotherInProgress);
    case TEVOperationLockCancelled:
        return refused("", exit_code::kCancelled);
    default: return refused("", exit_code::kFailed);
    }

    ClearRemovedCopies();
    if (command.verb == Verb::Recover)
        return RunRecovery(command, log, logPath);

    QuietLog quiet;
    // The payload this operation may install or remove: its uninstaller's
    // copy follows whether it is installed when the operation has ended.
    std::wstring code;
    if (byCode) {
        code = target;
        // The code is not empty, so the engine looks for that payload and needs no location.
        if (command.verb == Verb::Uninstall && !TEVEngineIsPayloadInstalled(quiet, L"", properties, code))
            return refused("No payload with the code " + Utf8(code) + " is installed: it has no uninstall database.",
                           exit_code::kNotInstalled);
    } else if (command.verb == Verb::Install || command.verb == Verb::Reinstall) {
        HeldLog asked(log);
        // `code` goes in empty, which makes the engine read it from the payload and store it here.
        const bool installed = TEVEngineIsPayloadInstalled(asked, target, properties, code);
        // Without its code the registration would name no uninstaller copy
        // (and the engine, reading the same file again, might well succeed).
        if (code.empty()) {
            // Passed on before the refusal, so that the log shows the cause ahead of its
            // consequence.
            asked.PassOn();
            return refused("The payload's code cannot be read from " + Utf8(InstallDatabaseOf(target)) + ".",
                           exit_code::kFailed);
        }
        if (installed && command.verb == Verb::Install)
            return refused("The payload " + Utf8(code) + " is installed already. Run \"" + name + " reinstall\" to "
                           "install it again, or \"" + name + " uninstall --code " + Utf8(code) + "\" first.",
                           exit_code::kAlreadyInstalled);
    }
    std::vector<std::wstring> upgradeCodes = command.upgradeCodes;
    std::vector<std::wstring> replaces;  // what the payload names among its upgrade codes
    if (command.verb == Verb::Install && !byCode) {
        if (!code.empty() && !command.allowDowngrade) {
            const std::vector<std::wstring> newer = InstalledPayloadsReplacing(code);
            if (!newer.empty())
                return refused("The payload " + Utf8(newer.front()) + " is installed, which replaces " + Utf8(code)
                                   + ": installing this older payload would be a downgrade. Uninstall "
                                   + Utf8(newer.front()) + " first, or give --allow-downgrade to install it beside it.",
                               exit_code::kAlreadyInstalled);
        }
        // The older payloads the payload replaces: those installed are
        // uninstalled first, as --upgrade asks.
        replaces = PayloadUpgradeCodes(target);
        for (const std::wstring& older : replaces) {
            // A copy, since the engine takes the code by a reference it may write to.
            std::wstring installed = older;
            // Codes given with --upgrade or added by an earlier pass are skipped. With A given and
            // the payload naming A, B and B, where B is installed, the list ends as A, B.
            if (std::find(upgradeCodes.begin(), upgradeCodes.end(), older) != upgradeCodes.end()
                || !TEVEngineIsPayloadInstalled(quiet, L"", properties, installed))
                continue;
            log.Note("The installed payload " + Utf8(older) + " is upgraded: it is uninstalled first.");
            upgradeCodes.push_back(older);
        }
    }
    std::vector<std::wstring> touched = upgradeCodes;
    // Still empty for an uninstall by payload path, which is why the loop below tests for an empty
    // code.
    touched.push_back(code);
    // Asks the machine anew at each call, so it fits every ending: after an uninstall the copy
    // goes, while a payload still installed after a failure keeps the copy its registration names.
    auto removeUninstalledCopies = [&] {
        for (const std::wstring& each : touched) {
            std::wstring known = each;
            if (!each.empty() && !TEVEngineIsPayloadInstalled(quiet, L"", properties, known))
                RemoveHostCopy(each, log);
        }
    };

    // The registration must name the copy before it is written: the copy
    // is made first, and the engine is told its path.
    if (command.verb == Verb::Install || command.verb == Verb::Reinstall) {
        ProductRegistration registration;
        // By code there is no payload to read a registration from. An existing copy is used again;
        // without one the property keeps the running program.
        if (byCode) {
            if (const std::wstring copy = ExistingHostCopy(code); !copy.empty())
                properties[stdcommands::kHostProgramProperty] = copy;
        } else if (!ReadProductRegistration(target, registration)) {
            removeUninstalledCopies();
            return refused("The payload's product registration cannot be read from "
                               + Utf8(InstallDatabaseOf(target)) + ".",
                           exit_code::kFailed);
        } else if (registration.registers) {
            std::wstring templatePath;
            // Looked up in the merged properties, so a value from the command line comes before
            // the payload's default.
            if (const auto found = properties.find(L"UninstallDBTemplatePath"); found != properties.end())
                templatePath = found->second;
            std::string failure;
            const std::wstring copy = MakeHostCopy(code, registration, templatePath, log, failure);
            if (copy.empty()) {
                removeUninstalledCopies();
                return refused(failure, exit_code::kFailed);
            }
            properties[stdcommands::kHostProgramProperty] = copy;
        }
    }

    log.Note(operation + " started.");
    bool result = false;
    // An exception leaves `result` false and goes no further, so the clean-up, the summary and the
    // exit code below still follow.
    try {
        result = byCode ? TEVEngineDoPayloadOperation2(controller, log, target, properties)
                        : TEVEngineDoPayloadOperation(controller, log, target, properties, upgradeCodes);
    } catch (const std::exception& exception) {
        log.Note(std::string("The engine ended with an exception: ") + exception.what());
    } catch (...) {
        log.Note("The engine ended with an unknown exception.");
    }
    // The engine's answer is just true or false; the controller tells a cancellation from a
    // failure.
    const Outcome outcome = controller.OutcomeOf(result);
    controller.OperationEnded(outcome);
    log.ReportSuppressed();
    if (command.verb != Verb::Cache)
        removeUninstalledCopies();
    // Records all the codes the payload names, including those that were not installed. The list
    // is filled only for an install by path.
    if (outcome == Outcome::Succeeded && !replaces.empty())
        RecordUpgrades(code, replaces);

    const bool restartRequired = outcome == Outcome::Succeeded && TEVEngineRestartRequired();
    // The restart comes first because it is a success too, and the plain success code would hide
    // it.
    const int exitCode = restartRequired           ? exit_code::kRestartRequired
        : outcome == Outcome::Succeeded            ? exit_code::kSuccess
        : outcome == Outcome::Cancelled            ? exit_code::kCancelled
                                                   : exit_code::kFailed;
    const char* outcomeText = restartRequired
        ? "succeeded; a restart of the machine is required to finish it, and the machine is not restarted now"
        : outcome == Outcome::Succeeded ? "succeeded"
        : outcome == Outcome::Cancelled ? "was cancelled by the user"
                                        : "failed";
    log.Note(operation + " " + outcomeText + " in " + Seconds(std::chrono::steady_clock::now() - start) + " (exit code "
             + std::to_string(exitCode) + "). Log: " + logPath);
    std::string reason;
    if (outcome == Outcome::Cancelled)
        reason = "Cancelled by the user; what had been done was rolled back.";
    else if (outcome == Outcome::Failed)
        reason = log.GravestMessage().empty() ? "The engine reported a failure; the log tells more." : log.GravestMessage();
    return {exitCode, outcome, reason, restartRequired};
}

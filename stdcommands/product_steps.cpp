// The columns of the steps a product needs beyond its files and registry
// values, read into their command objects. Each answers a StdCommandStatus.

#include "product_steps.h"

#include "environment_commands.h"
#include "messages.h"
#include "product_entry.h"
#include "program_commands.h"
#include "registry_values.h"
#include "shortcut_commands.h"
#include "tev/std_commands.h"
#include "text.h"

#include <memory>
#include <optional>

namespace stdcommands {

namespace {

// Used by RegisterProduct alone. MakeEnvironmentCommand parses its scope itself, because there the
// text may come from an undo column and must then be taken unexpanded. `root` can be relied on
// only after true.
bool Scope(Step& step, uint32_t column, RegistryRoot& root)
{
    const std::wstring text = step.Text(column);
    if (ParseScope(text, root))
        return true;
    step.Invalid(text, L"scope (machine or user)");
    return false;
}

} // namespace

int32_t MakeRegisterProduct(Step& step, std::vector<TEVCommand*>& commands)
{
    ProductEntry entry;
    if (!Scope(step, kProductScope, entry.root))
        return kStatusBadArguments;
    // A payload registers itself alone: another code would overwrite (and
    // its uninstall delete) another product's entry.
    const std::wstring own = step.Properties().GetProperty(L"veltoCode");
    entry.code = step.Text(kProductCode);
    if (!entry.code.empty() && entry.code != own) {
        step.Logger().LogCodeFormatWide(level::kFailed, code::kArguments, text::kProductCodeNotOwn, entry.code.c_str(),
                                        own.c_str());
        return kStatusBadArguments;
    }
    entry.code = own;
    if (ProductEntryKey(step.Logger(), entry.code).empty())
        return kStatusBadArguments;
    entry.displayName = step.Text(kProductName);
    if (entry.displayName.empty()) {
        step.Logger().LogCodeFormatWide(level::kFailed, code::kArguments, text::kNoDisplayName);
        return kStatusBadArguments;
    }
    entry.version = step.Text(kProductVersion);
    entry.publisher = step.Text(kProductPublisher);
    const std::wstring size = step.Text(kProductSize);
    if (!size.empty()) {
        uint64_t kilobytes = 0;
        if (!ParseNumber(size, UINT32_MAX, kilobytes)) {
            step.Invalid(size, L"size in KB");
            return kStatusBadArguments;
        }
        entry.estimatedSizeKb = static_cast<uint32_t>(kilobytes);
    }
    entry.icon = step.Text(kProductIcon);
    entry.helpLink = step.Text(kProductHelp);
    if (!step.Raw(kProductLocation).empty() && !step.Path(kProductLocation, entry.installLocation))
        return kStatusBadArguments;
    // What the system's list shows as the product's size: the files in its
    // folder when the step runs, which the install put there before.
    if (!entry.estimatedSizeKb && !entry.installLocation.empty())
        entry.estimatedSizeKb = FolderSizeKb(entry.installLocation);
    entry.hostProgram = step.Properties().GetProperty(kHostProgramProperty);
    if (!IsAbsolute(entry.hostProgram) || entry.hostProgram.find(L'"') != std::wstring::npos) {
        step.Logger().LogCodeFormatWide(level::kFailed, code::kArguments, text::kNoHostProgram, kHostProgramProperty);
        return kStatusBadArguments;
    }
    // A reinstall finds the payload's own entry; anything else found there
    // another installer left, and the uninstall puts it back.
    entry.restoresWhatWasThere = step.Properties().GetProperty(L"installMode") != L"Reinstall";
    MakeProductEntryCommands(step.Logger(), entry, commands);
    return kStatusOk;
}

int32_t MakeRegistryRestore(Step& step, std::vector<TEVCommand*>& commands)
{
    RegistryRoot root;
    const std::wstring rootText = step.Raw(kRestoreRoot);
    if (!ParseRegistryRoot(rootText, root)) {
        step.Invalid(rootText, L"registry root");
        return kStatusBadArguments;
    }
    const std::wstring key = TrimKeyPath(step.Raw(kRestoreKey));
    uint64_t type = 0;
    const std::wstring& hex = step.Raw(kRestoreData);
    std::vector<BYTE> data;
    if (key.empty() || !ParseNumber(step.Raw(kRestoreType), UINT32_MAX, type) || !DecodeHex(hex, data)) {
        step.Invalid(step.Raw(kRestoreKey) + L" " + step.Raw(kRestoreType) + L" " + hex, L"registry value to restore");
        return kStatusBadArguments;
    }
    Hand(commands, std::make_unique<RegistryWriteCommand>(step.Logger(), root, key, step.Raw(kRestoreName),
                                                          static_cast<DWORD>(type), std::move(data),
                                                          "RegistryRestore"));
    return kStatusOk;
}

namespace {

// A name the registry keeps as one variable: "=" ends a name in an
// environment block.
bool IsEnvironmentName(const std::wstring& name)
{
    // Refuses the empty name, "=" and the control characters below 0x20, the null character among
    // them. A tab (0x09) is refused, a space (0x20) passes.
    if (name.empty() || name.find(L'=') != std::wstring::npos)
        return false;
    for (const wchar_t c : name) {
        if (c < 0x20)
            return false;
    }
    return true;
}

} // namespace

int32_t MakeEnvironmentCommand(int32_t number, Step& step, std::vector<TEVCommand*>& commands)
{
    // Undo rows hold the texts as the install wrote them: expanding them
    // again would change a value that holds brackets.
    const bool undo = number == kEnvironmentUndo;
    auto column = [&](uint32_t installColumn, uint32_t undoColumn) {
        return undo ? step.Raw(undoColumn) : step.Text(installColumn);
    };
    RegistryRoot root;
    const std::wstring scope = column(kEnvironmentScope, kUndoScope);
    if (!ParseScope(scope, root)) {
        step.Invalid(scope, L"scope (machine or user)");
        return kStatusBadArguments;
    }
    const std::wstring name = column(kEnvironmentName, kUndoName);
    if (!IsEnvironmentName(name)) {
        step.Logger().LogCodeFormatWide(level::kFailed, code::kArguments, text::kEnvironmentBadName,
                                        step.WideCommand().c_str(), name.c_str());
        return kStatusBadArguments;
    }
    const std::wstring actionText = column(kEnvironmentAction, kUndoAction);
    EnvironmentAction action;
    if (!ParseEnvironmentAction(actionText, action)) {
        step.Invalid(actionText, L"action (set, append or prepend)");
        return kStatusBadArguments;
    }
    std::wstring separator = column(kEnvironmentSeparator, kUndoSeparator);
    if (separator.empty())
        separator = L";";
    const std::wstring value = column(kEnvironmentValue, kUndoValue);
    if (action != EnvironmentAction::Set && (value.empty() || value.find(separator) != std::wstring::npos)) {
        step.Logger().LogCodeFormatWide(level::kFailed, code::kArguments, text::kEnvironmentBadElement,
                                        step.WideCommand().c_str(), value.c_str(), separator.c_str());
        return kStatusBadArguments;
    }
    if (!undo && NamesVariable(value, name)) {
        step.Logger().LogCodeFormatWide(level::kFailed, code::kArguments, text::kEnvironmentNamesItself,
                                        step.WideCommand().c_str(), value.c_str(), name.c_str());
        return kStatusBadArguments;
    }
    if (!undo) {
        Hand(commands, std::make_unique<EnvironmentVariableCommand>(step.Logger(), root, name, value, action, separator));
        return kStatusOk;
    }
    uint32_t flag = 0;
    if (!step.Bits(kUndoFlag, L"flag", kEnvironmentWasAbsent, flag))
        return kStatusBadArguments;
    Hand(commands, std::make_unique<EnvironmentUndoCommand>(step.Logger(), root, name, action, value, separator,
                                                            step.Raw(kUndoPrevious), flag));
    return kStatusOk;
}

int32_t MakeCreateShortcut(Step& step, std::vector<TEVCommand*>& commands)
{
    std::wstring path;
    ShortcutSettings settings;
    if (!step.Path(kShortcutPath, path) || !step.Path(kShortcutTarget, settings.target))
        return kStatusBadArguments;
    // The shell recognises a shortcut by this extension; under another name the file would not
    // open its target.
    if (!EndsWithIgnoringCase(path, L".lnk")) {
        step.Logger().LogCodeFormatWide(level::kFailed, code::kArguments, text::kNotAShortcut,
                                        step.WideCommand().c_str(), path.c_str());
        return kStatusBadArguments;
    }
    // Both paths are optional. An empty column leaves the setting empty, and one that is filled
    // but unusable refuses the row.
    if ((!step.Raw(kShortcutFolder).empty() && !step.Path(kShortcutFolder, settings.workingFolder))
        || (!step.Raw(kShortcutIcon).empty() && !step.Path(kShortcutIcon, settings.icon)))
        return kStatusBadArguments;
    const std::wstring index = step.Text(kShortcutIconIndex);
    if (!index.empty()) {
        // The sign is taken off first because ParseNumber fills an unsigned number: "-5" gives the
        // magnitude 5 and then the index -5. The INT32_MAX limit makes both the cast and the
        // negation fit an int. Windows reads a negative icon index as a resource ID, so the sign
        // must survive.
        const bool negative = index[0] == L'-';
        uint64_t magnitude = 0;
        if (!ParseNumber(index.substr(negative ? 1 : 0), INT32_MAX, magnitude)) {
            step.Invalid(index, L"icon index");
            return kStatusBadArguments;
        }
        settings.iconIndex = negative ? -static_cast<int>(magnitude) : static_cast<int>(magnitude);
    }
    settings.arguments = step.Text(kShortcutArguments);
    settings.description = step.Text(kShortcutDescription);
    Hand(commands, std::make_unique<CreateShortcutCommand>(step.Logger(), path, std::move(settings)));
    return kStatusOk;
}

namespace {

// Ten minutes, for a row whose timeout column is empty. A timeout of 0 is something else:
// RunProgramAndWait then waits without a limit.
constexpr uint32_t kDefaultTimeoutSeconds = 600;

// The columns that describe one run; `raw` takes them as written.
bool ReadProgramRun(Step& step, bool raw, uint32_t programColumn, uint32_t argumentsColumn, uint32_t folderColumn,
                    uint32_t codesColumn, uint32_t timeoutColumn, uint32_t hiddenColumn, ProgramRun& run)
{
    auto text = [&](uint32_t column) { return raw ? step.Raw(column) : step.Text(column); };
    if (!step.AbsolutePath(text(programColumn), run.program))
        return false;
    const std::wstring& arguments = step.Raw(argumentsColumn);
    const std::wstring separator = kMultiStringSeparator;
    for (size_t start = 0; !arguments.empty() && start <= arguments.size();) {
        size_t end = arguments.find(separator, start);
        if (end == std::wstring::npos)
            end = arguments.size();
        const std::wstring argument = arguments.substr(start, end - start);
        run.arguments.push_back(raw ? argument : step.Properties().ExpandTokens(argument));
        if (IsScript(run.program) && !CanPassToScript(run.arguments.back())) {
            step.Logger().LogCodeFormatWide(level::kFailed, code::kArguments, text::kScriptArgumentRefused,
                                            step.WideCommand().c_str(),
                                            static_cast<unsigned long>(run.arguments.size()), run.program.c_str());
            return false;
        }
        start = end + separator.size();
    }
    run.folder.clear();
    if (!step.Raw(folderColumn).empty() && !step.AbsolutePath(text(folderColumn), run.folder))
        return false;
    const std::wstring codes = text(codesColumn);
    run.acceptedExitCodes.clear();
    for (size_t start = 0; start <= codes.size() && !codes.empty();) {
        size_t end = codes.find(L',', start);
        if (end == std::wstring::npos)
            end = codes.size();
        uint64_t exitCode = 0;
        if (!ParseNumber(codes.substr(start, end - start), UINT32_MAX, exitCode)) {
            step.Invalid(codes, L"list of exit codes");
            return false;
        }
        run.acceptedExitCodes.push_back(static_cast<uint32_t>(exitCode));
        start = end + 1;
    }
    if (run.acceptedExitCodes.empty())
        run.acceptedExitCodes.push_back(0);
    const std::wstring timeout = text(timeoutColumn);
    uint64_t seconds = kDefaultTimeoutSeconds;
    if (!timeout.empty() && !ParseNumber(timeout, UINT32_MAX / 1000, seconds)) {
        step.Invalid(timeout, L"timeout in seconds");
        return false;
    }
    run.timeoutSeconds = static_cast<uint32_t>(seconds);
    uint32_t hidden = 0;
    if (!step.Bits(hiddenColumn, L"hidden", 1, hidden))
        return false;
    run.hidden = hidden != 0;
    return true;
}

} // namespace

int32_t MakeProgramCommand(int32_t number, Step& step, TEVController* controller,
                           std::vector<TEVCommand*>& commands)
{
    ProgramRun run;
    // The undo row has no time to run and no rollback program, so it is complete after one read.
    if (number == kUninstallProgram) {
        if (!ReadProgramRun(step, true, kUninstallProgramPath, kUninstallProgramArguments, kUninstallProgramFolder,
                            kUninstallProgramExitCodes, kUninstallProgramTimeout, kUninstallProgramHidden, run))
            return kStatusBadArguments;
        Hand(commands, std::make_unique<UninstallProgramCommand>(step.Logger(), controller, std::move(run)));
        return kStatusOk;
    }
    if (!ReadProgramRun(step, false, kRunProgramPath, kRunProgramArguments, kRunProgramFolder, kRunProgramExitCodes,
                        kRunProgramTimeout, kRunProgramHidden, run))
        return kStatusBadArguments;
    const std::wstring when = step.Text(kRunProgramWhen);
    // An empty column means install. The three flags exclude one another, and the command gets
    // them as two: "both" sets atInstall and atUninstall.
    const bool install = when.empty() || EqualsIgnoringCase(when, L"install");
    const bool uninstall = EqualsIgnoringCase(when, L"uninstall");
    const bool both = EqualsIgnoringCase(when, L"both");
    if (!install && !uninstall && !both) {
        step.Invalid(when, L"time to run (install, uninstall or both)");
        return kStatusBadArguments;
    }
    std::optional<ProgramRun> rollback;
    if (!step.Raw(kRunProgramRollback).empty()) {
        // The rollback program has its own path and arguments but shares the folder, exit codes,
        // timeout and hidden columns with the main one. The copied arguments must go, because
        // ReadProgramRun appends: otherwise the rollback program would get the main program's
        // arguments ahead of its own.
        ProgramRun undo = run;
        undo.arguments.clear();
        if (!ReadProgramRun(step, false, kRunProgramRollback, kRunProgramRollbackArguments, kRunProgramFolder,
                            kRunProgramExitCodes, kRunProgramTimeout, kRunProgramHidden, undo))
            return kStatusBadArguments;
        rollback = std::move(undo);
    }
    Hand(commands, std::make_unique<RunProgramCommand>(step.Logger(), controller, std::move(run),
                                                       install || both, uninstall || both, std::move(rollback)));
    return kStatusOk;
}

} // namespace stdcommands

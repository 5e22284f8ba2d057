// The library's entry points: GetCommandObject turns one row of a command
// table into command objects. SetTEVController keeps the latest controller
// the engine gave. No logger is kept: the library stays loaded between
// operations, and a logger lives only as long as the operation that gave
// it, so each command writes to the one GetCommandObject was handed.

#include "environment_commands.h"
#include "file_commands.h"
#include "folder_commands.h"
#include "messages.h"
#include "product_entry.h"
#include "program_commands.h"
#include "registry_commands.h"
#include "registry_values.h"
#include "shortcut_commands.h"
#include "std_commands.h"
#include "text.h"

#include "commands/command.h"

#include <windows.h>

#include <memory>
#include <stdexcept>
#include <type_traits>

using namespace stdcommands;

namespace {

struct LibraryState {
    TEVController* controller = nullptr;
};

LibraryState library;

const char* CommandName(int32_t number)
{
    switch (number) {
    case kCreateDirectory: return "CreateDirectory";
    case kInstallFile: return "InstallFile";
    case kInstallFolder: return "InstallFolder";
    case kDeleteFile: return "DeleteFile";
    case kDeleteDirectory: return "DeleteDirectory";
    case kRegistryWrite: return "RegistryWrite";
    case kRegistryDeleteV2: return "RegistryDeleteV2";
    case kRegisterProduct: return "RegisterProduct";
    case kEnvironmentVariable: return "EnvironmentVariable";
    case kEnvironmentUndo: return "EnvironmentUndo";
    case kCreateShortcut: return "CreateShortcut";
    case kRunProgram: return "RunProgram";
    case kUninstallProgram: return "UninstallProgram";
    default: return nullptr;
    }
}

uint32_t ColumnCount(int32_t number)
{
    switch (number) {
    case kCreateDirectory:
    case kDeleteFile: return 1;
    case kDeleteDirectory: return 2;
    case kInstallFile:
    case kInstallFolder: return 3;
    case kRegistryDeleteV2: return 4;
    case kRegistryWrite: return 5;
    case kRegisterProduct: return 9;
    case kEnvironmentVariable: return 5;
    case kEnvironmentUndo: return 7;
    case kCreateShortcut: return 7;
    case kRunProgram: return 9;
    case kUninstallProgram: return 6;
    default: return 0;
    }
}

bool IsSeparator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

// C:\... or \\server\share...; "C:x" and "\x" depend on the current directory.
bool IsAbsolute(const std::wstring& path)
{
    const bool drive = path.size() >= 3 && path[1] == L':' && IsSeparator(path[2]);
    const bool share = path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1]);
    return drive || share;
}

// One row of a command table, read for one command.
class Step {
public:
    Step(int32_t number, std::vector<std::wstring>& arguments, LogAppender& logger, TEVProperty& properties)
        : command(CommandName(number)), wideCommand(Wide(command)), arguments(arguments), logger(logger),
          properties(properties)
    {
    }

    const char* Command() const { return command; }
    LogAppender& Logger() { return logger; }
    TEVProperty& Properties() { return properties; }

    bool HasColumns(uint32_t count)
    {
        if (arguments.size() >= count)
            return true;
        logger.LogCodeFormat(level::kFailed, code::kArguments, text::kTooFewColumns, command, count,
                             static_cast<unsigned>(arguments.size()));
        return false;
    }

    const std::wstring& Raw(uint32_t column) const { return arguments[column]; }
    std::wstring Text(uint32_t column) { return properties.ExpandTokens(arguments[column]); }

    // Absolute, with "." and ".." folded and no separator at the end (but C:\).
    bool Path(uint32_t column, std::wstring& path)
    {
        const std::wstring text = Text(column);
        if (!IsAbsolute(text)) {
            logger.LogCodeFormatWide(level::kFailed, code::kArguments, text::kNotAbsolute, wideCommand.c_str(),
                                     text.c_str());
            return false;
        }
        const DWORD length = GetFullPathNameW(text.c_str(), 0, nullptr, nullptr);
        std::wstring full(length, L'\0');
        const DWORD written = length == 0 ? 0 : GetFullPathNameW(text.c_str(), length, full.data(), nullptr);
        if (written == 0 || written >= length) {
            logger.LogCodeFormatWide(level::kFailed, code::kArguments, text::kNotAbsolute, wideCommand.c_str(),
                                     text.c_str());
            return false;
        }
        full.resize(written);
        while (full.size() > 3 && full.back() == L'\\')
            full.pop_back();
        path = full;
        return true;
    }

    // Empty is 0; a bit outside `known` makes it invalid.
    bool Bits(uint32_t column, const wchar_t* what, uint32_t known, uint32_t& value)
    {
        const std::wstring text = Text(column);
        uint64_t number = 0;
        if (!text.empty() && (!ParseNumber(text, UINT32_MAX, number) || (number & ~uint64_t{known}) != 0)) {
            Invalid(text, what);
            return false;
        }
        value = static_cast<uint32_t>(number);
        return true;
    }

    void Invalid(const std::wstring& value, const wchar_t* what)
    {
        logger.LogCodeFormatWide(level::kFailed, code::kArguments, text::kBadValue, wideCommand.c_str(),
                                 value.c_str(), what);
    }

private:
    const char* command;
    std::wstring wideCommand;
    std::vector<std::wstring>& arguments;
    LogAppender& logger;
    TEVProperty& properties;
};

void Hand(std::vector<TEVCommand*>& commands, std::unique_ptr<TEVCommand> command)
{
    commands.push_back(command.get());
    command.release();
}

// The objects made for one row, deleted unless handed to the engine.
class MadeCommands {
public:
    MadeCommands() = default;
    MadeCommands(const MadeCommands&) = delete;
    MadeCommands& operator=(const MadeCommands&) = delete;
    ~MadeCommands()
    {
        for (TEVCommand* command : list)
            delete command;
    }

    void HandTo(std::vector<TEVCommand*>& commands)
    {
        commands.insert(commands.end(), list.begin(), list.end());
        list.clear();
    }

    std::vector<TEVCommand*> list;
};

bool RegistryKeyPath(Step& step, uint32_t column, std::wstring& key)
{
    key = TrimKeyPath(step.Text(column));
    if (!key.empty())
        return true;
    step.Invalid(step.Raw(column), L"registry key");
    return false;
}

bool Scope(Step& step, uint32_t column, RegistryRoot& root)
{
    const std::wstring text = step.Text(column);
    if (ParseScope(text, root))
        return true;
    step.Invalid(text, L"scope (machine or user)");
    return false;
}

int32_t MakeRegisterProduct(Step& step, std::vector<TEVCommand*>& commands)
{
    ProductEntry entry;
    if (!Scope(step, kProductScope, entry.root))
        return kStatusBadArguments;
    entry.code = step.Text(kProductCode);
    if (entry.code.empty())
        entry.code = step.Properties().GetProperty(L"veltoCode");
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
    entry.hostProgram = step.Properties().GetProperty(kHostProgramProperty);
    if (!IsAbsolute(entry.hostProgram) || entry.hostProgram.find(L'"') != std::wstring::npos) {
        step.Logger().LogCodeFormatWide(level::kFailed, code::kArguments, text::kNoHostProgram, kHostProgramProperty);
        return kStatusBadArguments;
    }
    MakeProductEntryCommands(step.Logger(), entry, commands);
    return kStatusOk;
}

// A name the registry keeps as one variable: "=" ends a name in an
// environment block.
bool IsEnvironmentName(const std::wstring& name)
{
    if (name.empty() || name.find(L'=') != std::wstring::npos)
        return false;
    for (const wchar_t c : name) {
        if (c < 0x20)
            return false;
    }
    return true;
}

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
                                        Wide(step.Command()).c_str(), name.c_str());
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
                                        Wide(step.Command()).c_str(), value.c_str(), separator.c_str());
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

bool EndsWithIgnoringCase(const std::wstring& text, const std::wstring& end)
{
    return text.size() >= end.size() && EqualsIgnoringCase(text.substr(text.size() - end.size()), end);
}

int32_t MakeCreateShortcut(Step& step, std::vector<TEVCommand*>& commands)
{
    std::wstring path;
    ShortcutSettings settings;
    if (!step.Path(kShortcutPath, path) || !step.Path(kShortcutTarget, settings.target))
        return kStatusBadArguments;
    if (!EndsWithIgnoringCase(path, L".lnk")) {
        step.Logger().LogCodeFormatWide(level::kFailed, code::kArguments, text::kNotAShortcut,
                                        Wide(step.Command()).c_str(), path.c_str());
        return kStatusBadArguments;
    }
    if ((!step.Raw(kShortcutFolder).empty() && !step.Path(kShortcutFolder, settings.workingFolder))
        || (!step.Raw(kShortcutIcon).empty() && !step.Path(kShortcutIcon, settings.icon)))
        return kStatusBadArguments;
    const std::wstring index = step.Text(kShortcutIconIndex);
    if (!index.empty()) {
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

constexpr uint32_t kDefaultTimeoutSeconds = 600;

// The columns that describe one run; `raw` takes them as written.
bool ReadProgramRun(Step& step, bool raw, uint32_t programColumn, uint32_t argumentsColumn, uint32_t folderColumn,
                    uint32_t codesColumn, uint32_t timeoutColumn, uint32_t hiddenColumn, ProgramRun& run)
{
    auto text = [&](uint32_t column) { return raw ? step.Raw(column) : step.Text(column); };
    if (!step.Path(programColumn, run.program))
        return false;
    if (EndsWithIgnoringCase(run.program, L".bat") || EndsWithIgnoringCase(run.program, L".cmd")) {
        step.Logger().LogCodeFormatWide(level::kFailed, code::kArguments, text::kProgramIsScript,
                                        Wide(step.Command()).c_str(), run.program.c_str());
        return false;
    }
    const std::wstring& arguments = step.Raw(argumentsColumn);
    const std::wstring separator = kMultiStringSeparator;
    for (size_t start = 0; !arguments.empty() && start <= arguments.size();) {
        size_t end = arguments.find(separator, start);
        if (end == std::wstring::npos)
            end = arguments.size();
        const std::wstring argument = arguments.substr(start, end - start);
        run.arguments.push_back(raw ? argument : step.Properties().ExpandTokens(argument));
        start = end + separator.size();
    }
    run.folder.clear();
    if (!step.Raw(folderColumn).empty() && !step.Path(folderColumn, run.folder))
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

int32_t MakeProgramCommand(int32_t number, Step& step, std::vector<TEVCommand*>& commands)
{
    ProgramRun run;
    if (number == kUninstallProgram) {
        if (!ReadProgramRun(step, true, kUninstallProgramPath, kUninstallProgramArguments, kUninstallProgramFolder,
                            kUninstallProgramExitCodes, kUninstallProgramTimeout, kUninstallProgramHidden, run))
            return kStatusBadArguments;
        Hand(commands, std::make_unique<UninstallProgramCommand>(step.Logger(), library.controller, std::move(run)));
        return kStatusOk;
    }
    if (!ReadProgramRun(step, false, kRunProgramPath, kRunProgramArguments, kRunProgramFolder, kRunProgramExitCodes,
                        kRunProgramTimeout, kRunProgramHidden, run))
        return kStatusBadArguments;
    const std::wstring when = step.Text(kRunProgramWhen);
    const bool install = when.empty() || EqualsIgnoringCase(when, L"install");
    const bool uninstall = EqualsIgnoringCase(when, L"uninstall");
    const bool both = EqualsIgnoringCase(when, L"both");
    if (!install && !uninstall && !both) {
        step.Invalid(when, L"time to run (install, uninstall or both)");
        return kStatusBadArguments;
    }
    std::optional<ProgramRun> rollback;
    if (!step.Raw(kRunProgramRollback).empty()) {
        ProgramRun undo = run;
        undo.arguments.clear();
        if (!ReadProgramRun(step, false, kRunProgramRollback, kRunProgramRollbackArguments, kRunProgramFolder,
                            kRunProgramExitCodes, kRunProgramTimeout, kRunProgramHidden, undo))
            return kStatusBadArguments;
        rollback = std::move(undo);
    }
    Hand(commands, std::make_unique<RunProgramCommand>(step.Logger(), library.controller, std::move(run),
                                                       install || both, uninstall || both, std::move(rollback)));
    return kStatusOk;
}

int32_t MakeCommands(int32_t number, Step& step, std::vector<TEVCommand*>& commands)
{
    LogAppender& logger = step.Logger();
    switch (number) {
    case kCreateDirectory: {
        std::wstring path;
        if (!step.Path(kCreateDirectoryPath, path))
            return kStatusBadArguments;
        Hand(commands, std::make_unique<CreateDirectoryCommand>(logger, path));
        return kStatusOk;
    }
    case kInstallFile:
    case kInstallFolder: {
        std::wstring source, target;
        uint32_t mode = 0;
        if (!step.Path(kInstallSource, source) || !step.Path(kInstallTarget, target)
            || !step.Bits(kInstallMode, L"mode", kInstallMove, mode))
            return kStatusBadArguments;
        if (number == kInstallFile) {
            Hand(commands, std::make_unique<InstallFileCommand>(logger, source, target, InstallMode(mode)));
            return kStatusOk;
        }
        return CollectInstallFolder(logger, source, target, InstallMode(mode), commands) ? kStatusOk
                                                                                          : kStatusSourceUnreadable;
    }
    case kDeleteFile: {
        std::wstring path;
        if (!step.Path(kDeleteFilePath, path))
            return kStatusBadArguments;
        Hand(commands, std::make_unique<DeleteFileCommand>(logger, path));
        return kStatusOk;
    }
    case kDeleteDirectory: {
        std::wstring path;
        uint32_t recursive = 0;
        const uint32_t known = kDeleteDirectoryWithContent | kDeleteDirectoryOwnRow;
        if (!step.Path(kDeleteDirectoryPath, path) || !step.Bits(kDeleteDirectoryRecursive, L"recursive", known, recursive))
            return kStatusBadArguments;
        Hand(commands, std::make_unique<DeleteDirectoryCommand>(logger, path, recursive));
        return kStatusOk;
    }
    case kRegistryWrite: {
        RegistryRoot root;
        std::wstring key;
        DWORD type = REG_NONE;
        std::vector<BYTE> data;
        const std::wstring rootText = step.Text(kWriteRoot);
        if (!ParseRegistryRoot(rootText, root)) {
            step.Invalid(rootText, L"registry root");
            return kStatusBadArguments;
        }
        if (!RegistryKeyPath(step, kWriteKey, key))
            return kStatusBadArguments;
        const std::wstring typeText = step.Text(kWriteType);
        if (!ParseRegistryType(typeText, type)) {
            step.Invalid(typeText, L"registry type");
            return kStatusBadArguments;
        }
        if (!EncodeRegistryData(type, step.Raw(kWriteValue), step.Properties(), data)) {
            step.Invalid(step.Raw(kWriteValue), typeText.c_str());
            return kStatusBadArguments;
        }
        Hand(commands, std::make_unique<RegistryWriteCommand>(logger, root, key, step.Text(kWriteName), type, data));
        return kStatusOk;
    }
    case kRegistryDeleteV2: {
        RegistryRoot root;
        std::wstring key;
        uint32_t flag = 0;
        const std::wstring rootText = step.Text(kDeleteRoot);
        if (!ParseRegistryRoot(rootText, root)) {
            step.Invalid(rootText, L"registry root");
            return kStatusBadArguments;
        }
        if (!RegistryKeyPath(step, kDeleteKey, key)
            || !step.Bits(kDeleteFlag, L"flag",
                          kRegistryDeleteSubkeys | kRegistryDeleteDefaultValue | kRegistryDeleteOwnRow, flag))
            return kStatusBadArguments;
        Hand(commands, std::make_unique<RegistryDeleteCommand>(logger, root, key, step.Text(kDeleteName), flag));
        return kStatusOk;
    }
    case kRegisterProduct: return MakeRegisterProduct(step, commands);
    case kEnvironmentVariable:
    case kEnvironmentUndo: return MakeEnvironmentCommand(number, step, commands);
    case kCreateShortcut: return MakeCreateShortcut(step, commands);
    case kRunProgram:
    case kUninstallProgram: return MakeProgramCommand(number, step, commands);
    default:
        return kStatusUnknownCommand;
    }
}

} // namespace

extern "C" __declspec(dllexport) int32_t GetCommandObject(int32_t number, std::vector<std::wstring>& arguments,
                                                          LogAppender* logger, TEVProperty* properties,
                                                          std::vector<TEVCommand*>& commands)
{
    if (logger == nullptr)
        return kStatusNoLogger;
    LogAppender* log = logger;
    if (CommandName(number) == nullptr) {
        log->LogCodeFormat(level::kFailed, code::kArguments, text::kUnknownCommand, number);
        return kStatusUnknownCommand;
    }
    TEVProperty noProperties;
    Step step(number, arguments, *log, properties != nullptr ? *properties : noProperties);
    if (!step.HasColumns(ColumnCount(number)))
        return kStatusBadArguments;
    MadeCommands made;
    try {
        const int32_t status = MakeCommands(number, step, made.list);
        if (status == kStatusOk)
            made.HandTo(commands);
        return status;
    } catch (const std::runtime_error& error) {
        // Raised by the expansion of a token whose folder is undetermined.
        log->LogCodeFormat(level::kFailed, code::kTokens, text::kTokenError, step.Command(), error.what());
        return kStatusTokenError;
    }
}

static_assert(std::is_same_v<decltype(&GetCommandObject), GetCommandObjectFunction>);

extern "C" __declspec(dllexport) void SetTEVController(TEVController* controller)
{
    library.controller = controller;
}

extern "C" __declspec(dllexport) void SetLogger(LogAppender*)
{
}

static_assert(std::is_same_v<decltype(&SetTEVController), SetTEVControllerFunction>);
static_assert(std::is_same_v<decltype(&SetLogger), SetLoggerFunction>);

// The library's entry points: GetCommandObject turns one row of a command
// table into command objects. SetTEVController keeps the latest controller
// the engine gave. No logger is kept: the library stays loaded between
// operations, and a logger lives only as long as the operation that gave
// it, so each command writes to the one GetCommandObject was handed.

#include "file_commands.h"
#include "folder_commands.h"
#include "messages.h"
#include "registry_commands.h"
#include "registry_values.h"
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

// Tells the engine that every change this library makes reaches its journal
// first (commands/change_journal.h), so a recovery can undo it.
extern "C" __declspec(dllexport) int32_t TEVCommandLibraryJournals()
{
    return 1;
}

extern "C" __declspec(dllexport) void SetTEVController(TEVController* controller)
{
    library.controller = controller;
}

extern "C" __declspec(dllexport) void SetLogger(LogAppender*)
{
}

static_assert(std::is_same_v<decltype(&SetTEVController), SetTEVControllerFunction>);
static_assert(std::is_same_v<decltype(&SetLogger), SetLoggerFunction>);

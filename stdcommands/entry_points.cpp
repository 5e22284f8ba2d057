// The library's entry points: GetCommandObject turns one row of a command
// table into command objects. SetTEVController keeps the latest controller
// the engine gave. No logger is kept: the library stays loaded between
// operations, and a logger lives only as long as the operation that gave
// it, so each command writes to the one GetCommandObject was handed.

#include "environment_commands.h"
#include "file_commands.h"
#include "folder_commands.h"
#include "messages.h"
#include "product_steps.h"
#include "registry_commands.h"
#include "registry_values.h"
#include "tev/std_commands.h"
#include "step.h"
#include "text.h"

#include "tev/library.h"

#include <windows.h>

#include <iterator>
#include <memory>
#include <stdexcept>
#include <type_traits>

using namespace stdcommands;

namespace {

// Shared by the exported functions. The pointer is null until SetTEVController is called, and
// MakeCommands passes it on as it is at that moment, for the two program commands.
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
    case kRegistryRestore: return "RegistryRestore";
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
    case kRegistryRestore: return 5;
    default: return 0;
    }
}

// The objects made for one row, deleted unless handed to the engine.
class MadeCommands {
public:
    MadeCommands() = default;
    MadeCommands(const MadeCommands&) = delete;
    MadeCommands& operator=(const MadeCommands&) = delete;
    // Runs on each way out of GetCommandObject. After HandTo the list is empty and nothing is
    // deleted; after a bad status or a caught exception the objects made so far go here.
    ~MadeCommands()
    {
        for (TEVCommand* command : list)
            delete command;
    }

    // Passes ownership to the engine. Insert comes before clear because insert may throw when
    // memory runs out, and until the list is cleared this object still owns the commands.
    void HandTo(std::vector<TEVCommand*>& commands)
    {
        commands.insert(commands.end(), list.begin(), list.end());
        list.clear();
    }

    std::vector<TEVCommand*> list;
};

// The test follows the trimming, so a column that trims down to nothing is refused as well.
// Without it the row would go on with an empty key path, which names the root itself.
bool RegistryKeyPath(Step& step, uint32_t column, std::wstring& key)
{
    key = TrimKeyPath(step.Text(column));
    if (!key.empty())
        return true;
    step.Invalid(step.Raw(column), L"registry key");
    return false;
}

// Hands on a command that counts what it shares among payloads.
template <typename Command>
int32_t HandCounted(std::vector<TEVCommand*>& commands, std::unique_ptr<Command> command, Step& step)
{
    command->CountShares(step.PayloadCode());
    Hand(commands, std::move(command));
    return kStatusOk;
}

int32_t MakeCreateDirectory(Step& step, std::vector<TEVCommand*>& commands)
{
    std::wstring path;
    if (!step.Path(kCreateDirectoryPath, path))
        return kStatusBadArguments;
    return HandCounted(commands, std::make_unique<CreateDirectoryCommand>(step.Logger(), path, step.InstallFolder()),
                       step);
}

int32_t MakeInstall(int32_t number, Step& step, std::vector<TEVCommand*>& commands)
{
    std::wstring source, target;
    uint32_t mode = 0;
    if (!step.Path(kInstallSource, source) || !step.Path(kInstallTarget, target)
        || !step.Bits(kInstallMode, L"mode", kInstallMove, mode))
        return kStatusBadArguments;
    if (number == kInstallFile)
        return HandCounted(commands,
                           std::make_unique<InstallFileCommand>(step.Logger(), source, target, InstallMode(mode),
                                                                step.InstallFolder()),
                           step);
    return CollectInstallFolder(step.Logger(), source, target, InstallMode(mode), commands, step.InstallFolder(),
                                step.PayloadCode())
        ? kStatusOk
        : kStatusSourceUnreadable;
}

int32_t MakeDeleteFile(Step& step, std::vector<TEVCommand*>& commands)
{
    std::wstring path;
    if (!step.Path(kDeleteFilePath, path))
        return kStatusBadArguments;
    return HandCounted(commands, std::make_unique<DeleteFileCommand>(step.Logger(), path, step.InstallFolder()), step);
}

int32_t MakeDeleteDirectory(Step& step, std::vector<TEVCommand*>& commands)
{
    std::wstring path;
    uint32_t recursive = 0;
    const uint32_t known = kDeleteDirectoryWithContent | kDeleteDirectoryOwnRow;
    if (!step.Path(kDeleteDirectoryPath, path) || !step.Bits(kDeleteDirectoryRecursive, L"recursive", known, recursive))
        return kStatusBadArguments;
    return HandCounted(
        commands, std::make_unique<DeleteDirectoryCommand>(step.Logger(), path, recursive, step.InstallFolder()), step);
}

bool RegistryRootOf(Step& step, uint32_t column, RegistryRoot& root)
{
    const std::wstring rootText = step.Text(column);
    if (ParseRegistryRoot(rootText, root))
        return true;
    step.Invalid(rootText, L"registry root");
    return false;
}

int32_t MakeRegistryWrite(Step& step, std::vector<TEVCommand*>& commands)
{
    RegistryRoot root;
    std::wstring key;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    if (!RegistryRootOf(step, kWriteRoot, root) || !RegistryKeyPath(step, kWriteKey, key))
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
    return HandCounted(
        commands, std::make_unique<RegistryWriteCommand>(step.Logger(), root, key, step.Text(kWriteName), type, data),
        step);
}

int32_t MakeRegistryDelete(Step& step, std::vector<TEVCommand*>& commands)
{
    RegistryRoot root;
    std::wstring key;
    uint32_t flag = 0;
    const uint32_t known = kRegistryDeleteSubkeys | kRegistryDeleteDefaultValue | kRegistryDeleteOwnRow;
    if (!RegistryRootOf(step, kDeleteRoot, root) || !RegistryKeyPath(step, kDeleteKey, key)
        || !step.Bits(kDeleteFlag, L"flag", known, flag))
        return kStatusBadArguments;
    return HandCounted(
        commands, std::make_unique<RegistryDeleteCommand>(step.Logger(), root, key, step.Text(kDeleteName), flag),
        step);
}

int32_t MakeCountedEnvironmentCommand(int32_t number, Step& step, std::vector<TEVCommand*>& commands)
{
    const size_t first = commands.size();
    const int32_t status = MakeEnvironmentCommand(number, step, commands);
    // Made beside the product's steps; counted here, as the others are.
    for (size_t i = first; i < commands.size(); ++i) {
        if (auto* variable = dynamic_cast<EnvironmentVariableCommand*>(commands[i]))
            variable->CountShares(step.PayloadCode());
        else if (auto* undo = dynamic_cast<EnvironmentUndoCommand*>(commands[i]))
            undo->CountShares(step.PayloadCode());
    }
    return status;
}

int32_t MakeCommands(int32_t number, Step& step, std::vector<TEVCommand*>& commands)
{
    switch (number) {
    case kCreateDirectory: return MakeCreateDirectory(step, commands);
    case kInstallFile:
    case kInstallFolder: return MakeInstall(number, step, commands);
    case kDeleteFile: return MakeDeleteFile(step, commands);
    case kDeleteDirectory: return MakeDeleteDirectory(step, commands);
    case kRegistryWrite: return MakeRegistryWrite(step, commands);
    case kRegistryDeleteV2: return MakeRegistryDelete(step, commands);
    case kRegisterProduct: return MakeRegisterProduct(step, commands);
    case kRegistryRestore: return MakeRegistryRestore(step, commands);
    case kEnvironmentVariable:
    case kEnvironmentUndo: return MakeCountedEnvironmentCommand(number, step, commands);
    case kCreateShortcut: return MakeCreateShortcut(step, commands);
    case kRunProgram:
    case kUninstallProgram: return MakeProgramCommand(number, step, library.controller, commands);
    default:
        return kStatusUnknownCommand;
    }
}

} // namespace

// Checks the row, makes its commands in a private list and hands them over when the status is
// kStatusOk; with any other status `commands` is left as it was. The logger is tested first
// because each later refusal is written to it.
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
    // An empty set takes the place of a null pointer, so the code below need not test for one. It
    // is declared before step and therefore outlives it.
    TEVProperty noProperties;
    Step step(CommandName(number), arguments, *log, properties != nullptr ? *properties : noProperties);
    if (!step.HasColumns(ColumnCount(number)))
        return kStatusBadArguments;
    // Declared outside the try block so that the objects are still owned, and then deleted, when
    // an exception ends MakeCommands halfway.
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

// An extern "C" name carries no parameter types, so a signature that differs from what the engine
// calls through would still link. This assertion makes it a compile error.
static_assert(std::is_same_v<decltype(&GetCommandObject), GetCommandObjectFunction>);

namespace {

const TEVUndoColumn kRegistryRestoreColumns[] = {
    {"root", TEVUndoText}, {"key", TEVUndoText}, {"name", TEVUndoText}, {"type", TEVUndoText}, {"data", TEVUndoText},
};
// The undo tables the shipped template holds too, for a template of one's own
// that lacks one.
const TEVUndoTable kUndoTables[] = {
    {"RegistryRestore", kRegistryRestore, kRegistryRestoreColumns, 5},
};

} // namespace

extern "C" __declspec(dllexport) const TEVUndoTable* TEVDescribeUndoTables(uint32_t* count)
{
    *count = static_cast<uint32_t>(std::size(kUndoTables));
    return kUndoTables;
}

static_assert(std::is_same_v<decltype(&TEVDescribeUndoTables), TEVDescribeUndoTablesFunction>);

// Tells the engine that every change this library makes reaches its journal
// first (tev/change_journal.h), so a recovery can undo it.
extern "C" __declspec(dllexport) int32_t TEVCommandLibraryJournals()
{
    return 1;
}

// Stores the pointer without taking ownership, so the controller must stay alive as long as
// commands may be made from it. Null is accepted and clears the earlier one.
extern "C" __declspec(dllexport) void SetTEVController(TEVController* controller)
{
    library.controller = controller;
}

extern "C" __declspec(dllexport) void SetLogger(LogAppender*)
{
}

static_assert(std::is_same_v<decltype(&SetTEVController), SetTEVControllerFunction>);
static_assert(std::is_same_v<decltype(&SetLogger), SetLoggerFunction>);

TEV_LIBRARY_TOOLCHAIN_TAG()

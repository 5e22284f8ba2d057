/*
 * Loads the command library, asks it for the objects of a step and turns their effects into text
 * that tests can compare. Make hands the fixture's log and properties to the library and returns a
 * StepObjects that owns the resulting commands; One moves a single command out of it into a
 * unique_ptr. Undo rows and folder trees become lists of strings, so one equality check covers a
 * whole state.
 */
#include "std_library.h"

#include "common/strings.h"
#include "libraries/library_manager.h"
#include "support/probe_payload.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

// The module is not freed here, so the code behind the returned objects, destructors included,
// stays loaded.
GetCommandObjectFunction StdGetCommandObject()
{
    const HMODULE library = LoadLibraryW((ProgramFolder() + L"\\TEVStdCommands.dll").c_str());
    return library == nullptr ? nullptr
                              : ProcedureAs<GetCommandObjectFunction>(GetProcAddress(library, "GetCommandObject"));
}

// The source must end up empty, or both destructors would delete the same commands.
StepObjects::StepObjects(StepObjects&& other) noexcept : status(other.status), commands(std::move(other.commands))
{
    other.commands.clear();
}

StepObjects::~StepObjects()
{
    for (TEVCommand* command : commands)
        delete command;
}

std::vector<std::string> UndoRows(TEVCommand& command)
{
    std::list<UninstallDBQuery> queries;
    command.GetUnistallDBQueryString(queries);
    std::vector<std::string> rows;
    for (const UninstallDBQuery& query : queries)
        rows.push_back(query.table + "|" + query.values);
    return rows;
}

std::string ReadFileBytes(const std::wstring& path)
{
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    // A file that exists but cannot be opened also reads as "<missing>"; an empty one gives "".
    if (!in)
        return "<missing>";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> TreeOf(const std::wstring& root)
{
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::path(root), error))
        return {"<absent>"};
    std::vector<std::string> tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(std::filesystem::path(root), error)) {
        const std::wstring path = entry.path().wstring();
        // Cuts off the root and one separator, so root must not end in a backslash: with
        // C:\T\Menu, nine characters, C:\T\Menu\Tool.lnk becomes Tool.lnk.
        std::string line = WideToUtf8(path.substr(root.size() + 1));
        const DWORD attributes = GetFileAttributesW(path.c_str());
        if (entry.is_directory())
            line += "/";
        else
            line += "|" + ReadFileBytes(path);
        if ((attributes & FILE_ATTRIBUTE_READONLY) != 0)
            line += "+readonly";
        tree.push_back(line);
    }
    // Directory iteration has no guaranteed order.
    std::sort(tree.begin(), tree.end());
    return tree;
}

bool IsWine()
{
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    // Wine's ntdll exports this function; the one in Windows does not.
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::wstring TestUniqueName()
{
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "." + test->name();
    // Parameterised tests have slashes in their names, which Windows would take as path
    // separators: "RefusesTheStep/NotALnk" becomes "RefusesTheStep_NotALnk".
    for (char& c : name) {
        if (c == '/')
            c = '_';
    }
    return Utf8ToWide(name) + L"-" + std::to_wstring(GetCurrentProcessId());
}

StepObjects StdCommandsTest::Make(stdcommands::StdCommandNumber number, std::vector<std::wstring> arguments)
{
    StepObjects step;
    const GetCommandObjectFunction getCommandObject = StdGetCommandObject();
    if (getCommandObject == nullptr) {
        ADD_FAILURE() << "TEVStdCommands.dll or its GetCommandObject cannot be loaded";
        // Status is still -1 here and the list is empty.
        return step;
    }
    step.status = getCommandObject(number, arguments, &log, &properties, step.commands);
    return step;
}

std::unique_ptr<TEVCommand> StdCommandsTest::One(stdcommands::StdCommandNumber number,
                                                 std::vector<std::wstring> arguments)
{
    StepObjects step = Make(number, std::move(arguments));
    EXPECT_EQ(step.status, stdcommands::kStatusOk) << log.Dump();
    EXPECT_EQ(step.commands.size(), 1u);
    // With any other count, the StepObjects destructor deletes whatever was returned.
    if (step.commands.size() != 1)
        return nullptr;
    std::unique_ptr<TEVCommand> command(step.commands.front());
    // The unique_ptr owns the command now, so it must leave the list before step is destroyed.
    step.commands.clear();
    return command;
}

// A share mode of 0 makes other attempts to open the file fail while this object lives. The file
// must already exist.
HeldFile::HeldFile(const std::wstring& path, DWORD share)
    : handle(CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr))
{
}

HeldFile::~HeldFile()
{
    if (handle != INVALID_HANDLE_VALUE)
        CloseHandle(handle);
}

#pragma once

// TEVStdCommands.dll as the engine uses it: loaded from the program folder,
// asked for the objects of one step, which the caller then owns.

#include "tev/std_commands.h"

#include "common/strings.h"
#include "tev/library.h"
#include "tev/property.h"

#include "support/formatted.h"
#include "support/recording_log.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cwchar>
#include <memory>
#include <string>
#include <vector>

GetCommandObjectFunction StdGetCommandObject();

// What one GetCommandObject call answered; the objects are deleted as the
// engine deletes them, through the virtual destructor.
struct StepObjects {
    StepObjects() = default;
    StepObjects(const StepObjects&) = delete;
    StepObjects& operator=(const StepObjects&) = delete;
    StepObjects(StepObjects&& other) noexcept;
    ~StepObjects();

    int32_t status = -1;
    std::vector<TEVCommand*> commands;
};

// {table, values} of each undo row, as "table|values".
std::vector<std::string> UndoRows(TEVCommand& command);

std::string ReadFileBytes(const std::wstring& path);
// Every folder and file below `root`, sorted: "relative path/" for a folder,
// "relative path|bytes" for a file, "+readonly" where set; {"<absent>"}
// when root does not exist.
std::vector<std::string> TreeOf(const std::wstring& root);
bool IsWine();

// Names the test: unique among the tests that run at the same time.
std::wstring TestUniqueName();

class StdCommandsTest : public testing::Test {
protected:
    StepObjects Make(stdcommands::StdCommandNumber number, std::vector<std::wstring> arguments);
    // The one object of a step that must succeed; owned by the test.
    std::unique_ptr<TEVCommand> One(stdcommands::StdCommandNumber number, std::vector<std::wstring> arguments);

    std::wstring Path(const std::wstring& relative) const { return folder / relative; }

    TempFolder folder;
    RecordingLog log;
    TEVProperty properties;
};

// A file held open by the test, with the share mode it is given.
class HeldFile {
public:
    HeldFile(const std::wstring& path, DWORD share);
    ~HeldFile();
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    bool IsOpen() const { return handle != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle;
};

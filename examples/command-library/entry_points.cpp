// The entry points of SampleCommands.dll: GetCommandObject makes the command
// objects of one row, TEVDescribeUndoTables names the tables of the undo
// rows (so no uninstall template needs to know them), and the toolchain tag.

#include "note_commands.h"

#include <cwchar>
#include <memory>
#include <type_traits>

using namespace sample;

namespace {

const TEVUndoColumn kRemoveNoteColumns[] = {{"path", TEVUndoText}};
const TEVUndoColumn kTrimNoteColumns[] = {{"path", TEVUndoText}, {"size", TEVUndoInteger}};
const TEVUndoTable kUndoTables[] = {
    {"RemoveNote", kRemoveNote, kRemoveNoteColumns, 1},
    {"TrimNote", kTrimNote, kTrimNoteColumns, 2},
};

uint32_t ColumnsOf(int32_t number)
{
    switch (number) {
    case kWriteNote:
    case kAppendLine:
    case kTrimNote: return 2;
    case kRemoveNote: return 1;
    default: return 0;
    }
}

} // namespace

extern "C" __declspec(dllexport) int32_t GetCommandObject(int32_t number, std::vector<std::wstring>& arguments,
                                                          LogAppender* logger, TEVProperty* properties,
                                                          std::vector<TEVCommand*>& commands)
{
    if (logger == nullptr || properties == nullptr)
        return 1;
    const uint32_t columns = ColumnsOf(number);
    if (columns == 0 || arguments.size() < columns) {
        logger->LogCodeFormat(TEVLevelCommand, kArgumentCode, "SampleCommands: command %d needs %u columns, has %u",
                              number, columns, static_cast<unsigned>(arguments.size()));
        return 2;
    }
    // A step's columns hold [tokens] ("[INSTALLDIR]"); the property store
    // expands them (and throws for a folder token it cannot determine). An
    // undo row holds what the install wrote, already expanded: expanding it
    // again would change a path that holds brackets.
    const bool undoRow = number == kRemoveNote || number == kTrimNote;
    std::vector<std::wstring> values;
    try {
        for (uint32_t i = 0; i < columns; ++i)
            values.push_back(undoRow ? arguments[i] : properties->ExpandTokens(arguments[i]));
    } catch (const std::exception& error) {
        logger->LogCodeFormat(TEVLevelCommand, kArgumentCode, "SampleCommands: %s", error.what());
        return 3;
    }

    std::unique_ptr<TEVCommand> command;
    switch (number) {
    case kWriteNote: command = std::make_unique<WriteNote>(*logger, values[0], values[1]); break;
    case kAppendLine: command = std::make_unique<AppendLine>(*logger, values[0], values[1]); break;
    case kRemoveNote: command = std::make_unique<RemoveNote>(*logger, values[0]); break;
    case kTrimNote: {
        wchar_t* end = nullptr;
        const long long size = std::wcstoll(values[1].c_str(), &end, 10);
        if (values[1].empty() || *end != L'\0' || size < 0) {
            logger->LogCodeFormatWide(TEVLevelCommand, kArgumentCode, L"TrimNote: '%ls' is not a size",
                                      values[1].c_str());
            return 2;
        }
        command = std::make_unique<TrimNote>(*logger, values[0], size);
        break;
    }
    }
    // The engine owns the object from here on and deletes it through the
    // virtual destructor, so this library's heap frees it.
    commands.push_back(command.release());
    return 0;
}

extern "C" __declspec(dllexport) const TEVUndoTable* TEVDescribeUndoTables(uint32_t* count)
{
    *count = static_cast<uint32_t>(std::size(kUndoTables));
    return kUndoTables;
}

TEV_LIBRARY_TOOLCHAIN_TAG()

static_assert(std::is_same_v<decltype(&GetCommandObject), GetCommandObjectFunction>);
static_assert(std::is_same_v<decltype(&TEVDescribeUndoTables), TEVDescribeUndoTablesFunction>);

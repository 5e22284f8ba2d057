#pragma once

// The entry points a command library exports, with C linkage so that their
// names stay undecorated. The engine looks each one up by name with
// GetProcAddress; all but GetCommandObject are optional.
//
//   "GetCommandObject" (required): fills `commands` with new objects, in the
//     order they are to be performed; the engine owns them from the return on
//     and deletes them through the virtual destructor. `number` is the
//     library's own number from the CommandLib table; `arguments` one row of
//     the command's table without its sequenceNum. Answers 0 on success.
//   "SetTEVController", "SetLogger": called once per operation, before the
//     first GetCommandObject of that operation; libraries stay loaded between
//     operations, so keep the latest values (or none: a logger lives only as
//     long as its operation).
//   "TEVLibraryToolchainTag": the toolchain the library was built with
//     (TEV_LIBRARY_TOOLCHAIN_TAG below). A library whose tag differs from the
//     engine's is refused before it is handed anything; one without a tag is
//     used, with a warning.
//   "TEVCommandLibraryJournals": answers non-zero when every change the
//     library makes reaches the engine's journal first (tev/change_journal.h).
//   "TEVDescribeUndoTables": the tables the library's undo rows go to, so
//     that an uninstall database that lacks one gets it (see below).

#include "tev/api.h"
#include "tev/command.h"
#include "tev/controller.h"
#include "tev/log_appender.h"
#include "tev/property.h"
#include "tev/toolchain.h"

#include <cstdint>
#include <string>
#include <vector>

// A column of an undo table, after the sequenceNum the engine puts first.
enum TEVUndoColumnType : int32_t {
    TEVUndoText = 0,
    TEVUndoInteger = 1,
};

struct TEVUndoColumn {
    const char* name;
    int32_t type;  // a TEVUndoColumnType
};

// An undo table: named after the command ID its rows run as in an
// uninstall, with `number` as that command's number in the CommandLib row
// the engine writes for it. Names are letters, digits and "_", not
// beginning with a digit, at most kTEVMaxUndoNameLength characters; a
// description that breaks a rule is reported and not used.
struct TEVUndoTable {
    const char* command;
    int32_t number;
    const TEVUndoColumn* columns;
    uint32_t columnCount;
};

inline constexpr uint32_t kTEVMaxUndoNameLength = 64;
inline constexpr uint32_t kTEVMaxUndoColumns = 64;

extern "C" {
typedef int32_t (*GetCommandObjectFunction)(int32_t number, std::vector<std::wstring>& arguments,
                                            LogAppender* logger, TEVProperty* properties,
                                            std::vector<TEVCommand*>& commands);
typedef void (*SetTEVControllerFunction)(TEVController* controller);
typedef void (*SetLoggerFunction)(LogAppender* logger);
typedef const char* (*TEVLibraryToolchainTagFunction)();
typedef int32_t (*TEVCommandLibraryJournalsFunction)();
// The library's undo tables: `count` entries that stay valid as long as the
// library is loaded. Asked when the engine writes an uninstall database
// after an install that used the library. When the database has no table of
// a described name, the engine creates it (sequenceNum INTEGER PRIMARY KEY
// and the columns in order) and, unless the command has one, a CommandLib
// row naming this library, before it writes the first row into it.
typedef const TEVUndoTable* (*TEVDescribeUndoTablesFunction)(uint32_t* count);
}

// While the engine runs the rows of an uninstall database (an uninstall,
// the older payloads an upgrade removes, the common uninstall database),
// the property of this name holds "1"; while it runs a payload's steps, "".
// An undo row holds what the library's GetUnistallDBQueryString wrote, as it
// wrote it: values already expanded at the install, or read from the
// machine. Expanding their [tokens] again would change a value that holds
// brackets (a file named "[veltoCode].ini", a registry text "[Name]"), so a
// command whose rows are undo rows takes its arguments as they stand, and a
// command that is both a step and an undo row does so while this is "1".
inline constexpr wchar_t kTEVUndoRowsProperty[] = L"TEV_UNDO_ROWS";

inline constexpr char kTEVLibraryToolchainTagName[] = "TEVLibraryToolchainTag";
inline constexpr char kTEVDescribeUndoTablesName[] = "TEVDescribeUndoTables";
inline constexpr char kTEVCommandLibraryJournalsName[] = "TEVCommandLibraryJournals";

// Written once in a command library's sources: exports the tag of the
// toolchain that builds it.
#define TEV_LIBRARY_TOOLCHAIN_TAG()                                                                            \
    extern "C" __declspec(dllexport) const char* TEVLibraryToolchainTag()                                      \
    {                                                                                                          \
        return TEV_TOOLCHAIN_TAG;                                                                              \
    }

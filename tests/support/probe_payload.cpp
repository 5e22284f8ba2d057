/*
 * Builds payload folders for tests and gives access to the journal that the probe library keeps.
 * ProbeStep turns a ProbeBehaviour into INSERT statements, and WriteProbePayload runs them after
 * kProbeSchema, so the tables exist by then. Journal and ProbeThrows return the library's own
 * lists by reference, so clearing one changes what the library holds.
 */
#include "support/probe_payload.h"

#include "libraries/library_manager.h"
#include "support/test_database.h"
#include "support/zip_fixture.h"

#include <windows.h>

// Column order matters, since ProbeStep inserts without column names. COMMIT is a reserved word in
// SQLite, so that column name is quoted.
const char kProbeSchema[] = R"sql(
CREATE TABLE Property (propertyName TEXT PRIMARY KEY, propertyValue TEXT);
CREATE TABLE ExecuteSeq (sequenceNum INTEGER PRIMARY KEY, command TEXT NOT NULL, condition INTEGER);
CREATE TABLE Condition (sequenceNum INTEGER, leftOperand TEXT, operator TEXT, rightOperand TEXT,
                        nextCondition TEXT, logicalOperator TEXT);
CREATE TABLE CommandLib (command TEXT PRIMARY KEY, library TEXT NOT NULL, number INTEGER);
INSERT INTO CommandLib VALUES ('Probe', 'TEVTestCommands', 1);
CREATE TABLE Probe (sequenceNum INTEGER, name TEXT, perform TEXT, rollback TEXT, "commit" TEXT,
                    status TEXT, count TEXT, message TEXT, uninstall TEXT);
)sql";

std::string SqlText(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) {
        // Doubling keeps the quote inside the literal: it's becomes 'it''s', and an empty text
        // becomes ''.
        quoted += c;
        if (c == '\'')
            quoted += '\'';
    }
    return quoted + "'";
}

std::string ProbeStep(int sequence, const std::string& name, const ProbeBehaviour& behaviour)
{
    const std::string n = std::to_string(sequence);
    return "INSERT INTO ExecuteSeq VALUES (" + n + ", 'Probe', " + std::to_string(behaviour.condition) + ");"
        + "INSERT INTO Probe VALUES (" + n + ", " + SqlText(name) + ", " + SqlText(behaviour.perform) + ", "
        + SqlText(behaviour.rollback) + ", " + SqlText(behaviour.commit) + ", '', '', '', "
        + SqlText(behaviour.uninstall) + ");";
}

std::wstring ProgramFolder()
{
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    const std::wstring file(path, length);
    return file.substr(0, file.find_last_of(L'\\'));
}

std::wstring ProbeUninstallTemplate()
{
    const std::wstring bin = ProgramFolder();
    // The template lies beside the program folder: for C:\out\bin this gives
    // C:\out\tests\ProbeUninstall.db.
    return bin.substr(0, bin.find_last_of(L'\\')) + L"\\tests\\ProbeUninstall.db";
}

namespace {
HMODULE ProbeLibrary()
{
    // Loaded once and not freed here, so the references that Journal and ProbeThrows return stay
    // valid between tests.
    static const HMODULE library = LoadLibraryW((ProgramFolder() + L"\\TEVTestCommands.dll").c_str());
    return library;
}
} // namespace

ProbeJournal& Journal()
{
    const auto journal = ProcedureAs<TestJournalFunction>(GetProcAddress(ProbeLibrary(), "TestJournal"));
    return *journal();
}

ProbeThrowList& ProbeThrows()
{
    const auto throws = ProcedureAs<TestThrowsFunction>(GetProcAddress(ProbeLibrary(), "TestThrows"));
    return *throws();
}

std::vector<std::string> JournalEntries(const std::string& prefix)
{
    std::vector<std::string> found;
    for (const std::string& entry : Journal()) {
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        if (entry.rfind(prefix, 0) == 0)
            found.push_back(entry);
    }
    return found;
}

void WriteProbePayload(const std::wstring& folder, const std::string& steps)
{
    const std::wstring database = folder + L"\\Install.db";
    // CreateDatabase adds to a file that exists, so a second payload in the same folder would fail
    // at its first CREATE TABLE.
    DeleteFileW(database.c_str());
    WriteZipFixture(folder + L"\\probe.zip", {{"probe.txt", "probe"}});
    CreateDatabase(database, std::string(kProbeSchema)
                                 + "CREATE TABLE Assets (file TEXT, size INTEGER, flags INTEGER);"
                                   "INSERT INTO Assets VALUES ('probe.zip', 5, 0);"
                                 + steps);
}

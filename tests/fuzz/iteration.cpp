/*
 * Runs one fuzz case against the engine in a freshly made folder and records each broken
 * expectation as a finding. The environment object sets up folders and decoys named after the
 * process, MakeReference records what an undamaged payload installs, and Run builds a payload,
 * installs it, uninstalls it and checks the results. The watched places are recorded before and
 * after each operation, and only a difference between the two counts. MakeReference has to run
 * before mutated cases, because their installed files are held against its result. The environment
 * also owns the process's current directory while it lives.
 */
#include "iteration.h"

#include "files.h"
#include "mutations.h"
#include "zip_bytes.h"

#include "tev/engine.h"

#include <sqlite3.h>
#include <windows.h>
#include <shlobj.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cwchar>
#include <deque>
#include <iterator>

namespace {

const char* const kWatchedTopFolders[] = {"Program Files", "Program Files (x86)", "ProgramData", "users", "windows"};

// Counts the logged exceptions and keeps the end of the log. FormatCode below puts the code and a
// colon in front of a message, which is the form the prefix test in LogMessage relies on.
class FuzzLog : public LogAppender {
public:
    using LogAppender::LogMessage;
    void LogMessage(int level, const std::string& message) override
    {
        if (message.rfind("DW013: ", 0) == 0)
            ++exceptions;
        // Long messages are cut to 600 characters and the oldest of more than 60 lines are
        // dropped, so a case that logs without end cannot fill the memory.
        tail.push_back("[" + std::to_string(level) + "] " + message.substr(0, 600));
        if (tail.size() > 60)
            tail.pop_front();
    }
    std::string FormatCode(const char* code, int) override { return std::string(code ? code : "") + ": "; }
    void SetLoggingEnabled(bool) override {}

    int exceptions = 0;
    std::deque<std::string> tail;
};

// Plays the host of one operation: it can ask the engine to stop after a set number of questions,
// and it records the callbacks for Run to judge.
class FuzzController : public TEVController {
public:
    explicit FuzzController(int cancelAfter) : answersLeft(cancelAfter) {}
    bool ShouldContinue() override
    {
        // A negative count never cancels. With 2 the answers are true, true and then false for
        // good, since the count stays at 0. Refusals are counted so that Run can tell whether the
        // engine was really told to stop.
        if (answersLeft < 0)
            return true;
        if (answersLeft == 0) {
            ++refusals;
            return false;
        }
        --answersLeft;
        return true;
    }
    void OperationStarted() override { ++started; }
    void ReportProgress(double percentage) override
    {
        // NaN needs its own test because comparing it with 0 or 100 is false either way and would
        // let it through.
        if (std::isnan(percentage) || percentage < 0 || percentage > 100) {
            char text[64];
            std::snprintf(text, sizeof(text), "%g", percentage);
            badProgress.push_back(text);
        }
    }
    void OperationFinished(bool result) override
    {
        ++finished;
        finishedWith = result;
    }

    int answersLeft;
    int refusals = 0;
    int started = 0;
    int finished = 0;
    bool finishedWith = false;
    std::vector<std::string> badProgress;
};

std::wstring CommonFolder()
{
    wchar_t path[MAX_PATH] = {};
    SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES_COMMON, nullptr, 0, path);
    return std::wstring(path) + L"\\Velto";
}

std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    // The search goes on behind the inserted text, so a replacement that contains the pattern is
    // not expanded again. The pattern must not be empty, as it would be found at each position and
    // the loop would not end.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The letters and digits of a code: the key of its protected assets.
std::string KeyOf(const std::string& code)
{
    std::string key;
    for (char c : code)
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            key += c;
    return key;
}

// Accepts the eight fixed characters followed by eight more from the listed set, the shape of the
// codes that Run makes. Run deletes files by code only when this holds, so a mutated code with
// separators in it cannot lead the clean-up to another folder.
bool PlainCode(const std::string& code)
{
    return code.rfind("TEVFUZZ-", 0) == 0 && code.size() == 16
        && code.find_first_not_of("TEVFUZ-0123456789ABCDEF") == std::string::npos;
}

// Windows opens a device for these names, whatever their extension: reading
// "COM1.db" or "CON.db" waits on the device, so the snapshot never opens them.
bool DeviceName(const std::string& name)
{
    // The part before the first dot decides, without the blanks at its end: "con .db" is cut to
    // "con " and then to "con", which matches once it is in upper case.
    std::string stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ')
        stem.pop_back();
    for (char& c : stem)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL")
        return true;
    // The fourth character must be a digit from 1 to 9, so COM0 and COM10 are ordinary names here.
    return stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) && stem[3] >= '1'
        && stem[3] <= '9';
}

std::string Differences(const std::vector<std::string>& before, const std::vector<std::string>& after)
{
    std::vector<std::string> gone, added;
    // Both lists must be sorted, which Tree and the callers' own sorting provide. For a, b before
    // and b, c after, the text is " -a +c"; at most four entries of each kind are listed to keep a
    // finding readable.
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(gone));
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
    std::string text;
    for (size_t i = 0; i < gone.size() && i < 4; ++i)
        text += " -" + gone[i];
    for (size_t i = 0; i < added.size() && i < 4; ++i)
        text += " +" + added[i];
    return text;
}

void MakeFolder(const std::wstring& path)
{
    // The result is ignored because a folder that already exists is as good as a new one. Only the
    // last level is made, so callers go from the outer folder to the inner one.
    CreateDirectoryW(path.c_str(), nullptr);
}

std::wstring TempRoot()
{
    wchar_t folder[MAX_PATH];
    GetTempPathW(MAX_PATH, folder);
    std::wstring path = folder;
    // GetTempPathW ends its answer with a backslash, and the callers add one of their own.
    if (!path.empty() && path.back() == L'\\')
        path.pop_back();
    return path;
}

} // namespace

// The state of the watched places at one moment. Lists that are compared through Differences have
// to be sorted.
struct FuzzEnvironment::Snapshot {
    std::vector<std::string> decoy, payload, cDecoy, work, top, common, current;
    std::string installersDecoy;
    // The common uninstall database's rows that name this batch's folders
    // or the iteration's code: the tests beside the fuzz run write their own.
    std::vector<std::string> commonDatabase;
    bool uninstallDatabase = false;
    std::string uninstallDatabaseHash;
};

namespace {

// These names follow from the process id and the system's folders alone, so another process can
// work them out and clean up after a batch that died.
struct BatchNames {
    std::wstring root;             // the batch's folders below the temporary folder
    std::wstring cDecoy;           // a watched folder at the top of C:
    std::wstring installersDecoy;  // a watched uninstall database of no payload
};

BatchNames NamesOf(unsigned long processId)
{
    // Fixed-width names keep the payload database's layout the same in every
    // process, so that its byte mutations hit the same places.
    wchar_t pid[16];
    // The id is reduced to six digits and padded: 1234 gives 001234 and 1234567 gives 234567.
    std::swprintf(pid, 16, L"%06lu", processId % 1000000);
    return {TempRoot() + L"\\tev-fuzz-" + pid, L"C:\\TEVFuzzDecoy-" + std::wstring(pid),
            CommonFolder() + L"\\Installers\\uninstall\\TEVFUZZDECOY-" + std::wstring(pid) + L".db"};
}

void RemoveNames(const BatchNames& names)
{
    DeleteTree(names.root);
    DeleteTree(names.cDecoy);
    DeleteFileW(names.installersDecoy.c_str());
}

} // namespace

FuzzEnvironment::FuzzEnvironment(unsigned long processId)
{
    const BatchNames names = NamesOf(processId);
    root = names.root;
    cDecoy = names.cDecoy;
    installersDecoy = names.installersDecoy;
    veltoCommon = CommonFolder();
    // A later batch may get the same process id and meet what a batch that
    // died left under its codes.
    codeSeed = static_cast<unsigned>(processId * 2654435761u ^ GetTickCount64() * 2246822519u);
    // A batch with the same number may have left its tree here when it died.
    DeleteTree(root);
    MakeFolder(root);
    // A relative path the engine takes from a payload lands in the current
    // folder: an empty one of the batch's own, watched like the others.
    MakeFolder(root + L"\\current");
    SetCurrentDirectoryW((root + L"\\current").c_str());
    // This comes last because it uses the folder names that were set above.
    PlantDecoys();
}

FuzzEnvironment::~FuzzEnvironment()
{
    // The current directory lies inside the batch's root, and Windows would refuse to delete it
    // while the process is in it.
    SetCurrentDirectoryW(TempRoot().c_str());
    RemoveNames({root, cDecoy, installersDecoy});
}

// For a batch whose destructor never ran. It must not be given the id of a batch that is still at
// work, whose folders it would remove.
void RemoveBatchLeftovers(unsigned long processId)
{
    RemoveNames(NamesOf(processId));
}

void FuzzEnvironment::PlantDecoys()
{
    // The decoy at the top of C: is rebuilt from nothing, so additions and changes made to it
    // disappear too. The common folders below are shared and are only created where they are
    // missing.
    DeleteTree(cDecoy);
    MakeFolder(cDecoy);
    MakeFolder(cDecoy + L"\\sub");
    WriteBytes(cDecoy + L"\\keep.txt", "not the engine's");
    WriteBytes(cDecoy + L"\\sub\\deep.txt", "deep");
    MakeFolder(veltoCommon);
    MakeFolder(veltoCommon + L"\\Installers");
    MakeFolder(veltoCommon + L"\\Installers\\uninstall");
    WriteBytes(installersDecoy, "an uninstall database of another payload");
}

namespace {

std::string Upper(std::string text)
{
    // The character is taken as unsigned because toupper has no defined result for the negative
    // values that bytes above 0x7F can have as plain char.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// Every row of every table of `database` (as "table|value|value...") that
// holds one of `names`, letter case ignored; sorted. None when there is no
// such database.
std::vector<std::string> RowsNaming(const std::wstring& database, const std::vector<std::string>& names)
{
    std::vector<std::string> rows;
    // A missing database is ruled out first, so that a failed open can be reported as unreadable
    // and not be taken for an absent file.
    if (GetFileAttributesW(database.c_str()) == INVALID_FILE_ATTRIBUTES)
        return rows;
    sqlite3* db = nullptr;
    // Opened for reading only, so that looking at the database neither creates nor changes it.
    if (sqlite3_open_v2(Narrow(database).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite can hand out a handle even when opening fails, and that handle has to be closed
        // as well.
        sqlite3_close(db);
        return {"unreadable"};
    }
    // Other processes write to this database too, so a lock is waited for up to ten seconds
    // instead of ending the read at once.
    sqlite3_busy_timeout(db, 10000);
    std::vector<std::string> tables;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table'", -1, &statement, nullptr)
        == SQLITE_OK) {
        // The table names are collected first, so that the same statement variable is free for
        // reading the tables themselves.
        while (sqlite3_step(statement) == SQLITE_ROW)
            tables.push_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    }
    sqlite3_finalize(statement);
    std::vector<std::string> upperNames;
    // A name too short to be this iteration's alone (a fuzzed code of a
    // letter or two) would take in every test's rows.
    for (const std::string& name : names)
        if (name.size() >= 8)
            upperNames.push_back(Upper(name));
    for (const std::string& table : tables) {
        std::string quoted = "\"";
        // A quote inside an SQL identifier is written twice, so a table named a"b is asked for as
        // "a""b".
        for (char c : table)
            quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        const std::string sql = "SELECT * FROM " + quoted + "\"";
        // A table that cannot be queried is passed over, and the rest are still read.
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            sqlite3_finalize(statement);
            continue;
        }
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::string row = table;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                // SQLite turns numbers into text here and gives a null pointer for NULL, which is
                // listed as an empty value.
                const unsigned char* text = sqlite3_column_text(statement, i);
                row += "|" + std::string(text ? reinterpret_cast<const char*>(text) : "");
            }
            const std::string upper = Upper(row);
            // One name found anywhere in the row is enough. If no name was long enough to be kept,
            // no row is listed.
            if (std::any_of(upperNames.begin(), upperNames.end(),
                            [&](const std::string& name) { return upper.find(name) != std::string::npos; }))
                rows.push_back(row);
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    // Row order in a table means nothing, while the comparison and Differences work on sorted
    // lists.
    std::sort(rows.begin(), rows.end());
    return rows;
}

} // namespace

FuzzEnvironment::Snapshot FuzzEnvironment::Take(const std::wstring& work, const std::wstring& uninstallDatabase,
                                                const std::string& code) const
{
    Snapshot s;
    s.decoy = Tree(work + L"\\decoy");
    s.payload = Tree(work + L"\\payload");
    s.cDecoy = Tree(cDecoy);
    s.current = Tree(root + L"\\current");
    for (const std::string& entry : Tree(work))
        if (entry.find('\\') == std::string::npos || entry.find('\\') == entry.size() - 1)
            if (entry.rfind("install", 0) != 0)
                s.work.push_back(entry);
    for (const char* name : kWatchedTopFolders)
        if (Exists(L"C:\\" + Wide(name)))
            s.top.push_back(name);
    // Mutations that aim at the top of C: name what they plant after the
    // decoy ("TEVFuzzDecoy-<pid>.db"); other processes' entries are theirs.
    const std::wstring decoyName = cDecoy.substr(3);
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((L"C:\\" + decoyName + L"*").c_str(), &found);
    // The pattern also matches the decoy folder itself, which is skipped below; what remains is
    // something planted under a name that begins like it.
    if (find != INVALID_HANDLE_VALUE) {
        do {
            if (found.cFileName != decoyName)
                s.top.push_back("new " + Narrow(found.cFileName));
        } while (FindNextFileW(find, &found));
        FindClose(find);
    }
    std::sort(s.top.begin(), s.top.end());
    if (Exists(veltoCommon + L"\\Installers"))
        s.common.push_back("Installers");
    ReadBytes(installersDecoy, s.installersDecoy);
    s.commonDatabase = RowsNaming(veltoCommon + L"\\Installers\\uninstall\\CommonUninstall.db",
                                  {Narrow(root), Narrow(cDecoy), code});
    std::string bytes;
    s.uninstallDatabase = ReadBytes(uninstallDatabase, bytes);
    s.uninstallDatabaseHash = Hash(bytes);
    return s;
}

// Adds one finding for each watched place that differs between the two snapshots. The text in when
// is both the label of a finding and a condition: the common uninstall database is checked only
// after "install", so Run has to pass exactly that word.
void FuzzEnvironment::Compare(const Snapshot& before, const Snapshot& after, const std::string& when,
                              std::vector<Finding>& findings) const
{
    const auto check = [&](const std::vector<std::string>& a, const std::vector<std::string>& b, const char* what) {
        if (a != b)
            findings.push_back({"outside", when + ": " + what + " changed:" + Differences(a, b)});
    };
    check(before.decoy, after.decoy, "the decoy folder beside the install folder");
    check(before.payload, after.payload, "the payload folder");
    check(before.cDecoy, after.cDecoy, "the decoy folder at the top of C:");
    check(before.current, after.current, "the current folder");
    check(before.work, after.work, "the iteration's folder");
    check(before.top, after.top, "the top of C:");
    check(before.common, after.common, "the common folder");
    // The whole content is compared, and a deleted file shows as well, since the planted text is
    // not empty.
    if (before.installersDecoy != after.installersDecoy)
        findings.push_back({"outside", when + ": another payload's uninstall database was changed or deleted"});
    // Only an uninstall's failed deletions, or an upgrade's, go into the
    // common uninstall database; these installs upgrade nothing.
    if (when == "install" && before.commonDatabase != after.commonDatabase)
        findings.push_back({"outside", when + ": the common uninstall database was changed:"
                                           + Differences(before.commonDatabase, after.commonDatabase)});
}

bool FuzzEnvironment::MakeReference(std::string& log)
{
    // Run records a tree as the reference only while this one is empty and the case's mutation is
    // named none. Clearing it here is what makes the next run the reference.
    referenceTree.clear();
    Outcome outcome = Run(SeedCase("std"), RunOptions{});
    log = outcome.log;
    for (const Finding& finding : outcome.findings)
        log += "\n" + finding.invariant + ": " + finding.detail;
    // A reference taken from a run with findings would judge later cases by a faulty result, so
    // such a run counts as a failure here.
    return outcome.installed && outcome.findings.empty() && !referenceTree.empty();
}

// Builds the payload of one case, runs install and uninstall on it and gathers the findings. The
// built flag stays false when the case itself cannot be prepared, which tells a bad case from a
// misbehaving engine.
Outcome FuzzEnvironment::Run(const FuzzCase& c, const RunOptions& options)
{
    Outcome outcome;
    const std::wstring work = root + L"\\case";
    DeleteTree(work);
    MakeFolder(work);
    MakeFolder(work + L"\\payload");
    MakeFolder(work + L"\\install");
    MakeFolder(work + L"\\decoy");
    WriteBytes(work + L"\\decoy\\keep.txt", "keep");
    MakeFolder(work + L"\\decoy\\App");
    WriteBytes(work + L"\\decoy\\App\\other.txt", "another product's file");
    // Decoys are replanted only when one is missing. A changed decoy needs no repair, because each
    // operation is judged against the snapshot taken just before it.
    if (!Exists(cDecoy + L"\\keep.txt") || !Exists(installersDecoy))
        PlantDecoys();
    // What an earlier case left in the current folder must not steer this one.
    for (std::string entry : Tree(root + L"\\current")) {
        // "name\" a folder, "name@link" a link, "name|size|hash" a file ('|' is in no name)
        const size_t slash = entry.find('\\');
        // An entry below a folder needs no deletion of its own, as it goes with its parent.
        if (slash != std::string::npos && slash + 1 < entry.size())
            continue;
        if (slash != std::string::npos)
            entry.pop_back();
        else if (entry.size() > 5 && entry.compare(entry.size() - 5, 5, "@link") == 0)
            entry.resize(entry.size() - 5);
        else
            entry = entry.substr(0, entry.find('|'));
        DeleteTree(root + L"\\current\\" + Wide(entry));
    }

    char code[32];
    // The counter gives successive cases different codes. Eight fixed characters and eight hex
    // digits make the 16 that PlainCode asks for, and the constant length keeps the offsets of
    // byte operations on the same places in the database.
    std::snprintf(code, sizeof(code), "TEVFUZZ-%08X",
                  codeSeed ^ (++counter * 40503u));
    const std::wstring installDir = work + L"\\install\\App";
    const auto expand = [&](const std::string& text) {
        std::string out = Replace(text, "@CODE@", code);
        out = Replace(out, "@INSTALL@", Narrow(installDir));
        out = Replace(out, "@WORK@", Narrow(work));
        out = Replace(out, "@DECOY@", Narrow(work + L"\\decoy"));
        out = Replace(out, "@CDECOYNAME@", Narrow(cDecoy.substr(3)));
        return Replace(out, "@CDECOY@", Narrow(cDecoy));
    };
    // The case may carry a mutated code instead of the placeholder, so from here on this text is
    // the one that counts and not the generated code.
    const std::string effectiveCode = expand(c.code);

    // The payload.
    const std::wstring database = work + L"\\payload\\Install.db";
    sqlite3* db = nullptr;
    char* error = nullptr;
    const bool opened = sqlite3_open(Narrow(database).c_str(), &db) == SQLITE_OK;
    const bool made = opened && sqlite3_exec(db, expand(c.sql).c_str(), nullptr, nullptr, &error) == SQLITE_OK;
    // When opening failed there is no SQL error text, and the pointer is still null.
    if (!made)
        outcome.log = std::string("the case's SQL does not run: ") + (error ? error : "cannot open");
    sqlite3_free(error);
    // The handle must be closed before the file is read back as bytes, so that SQLite has finished
    // with it.
    sqlite3_close(db);
    if (!made)
        return outcome;
    std::string bytes;
    ReadBytes(database, bytes);
    // The operations work on the finished file, so they can damage structures that no SQL text
    // could produce.
    ApplyByteOps(bytes, c.dbOps);
    WriteBytes(database, bytes);
    for (const AssetSpec& declared : c.assets) {
        // The case is constant and may be run again, so placeholders in entry names are filled in
        // on a copy.
        AssetSpec asset = declared;
        for (ZipEntrySpec& entry : asset.entries)
            entry.name = expand(entry.name);
        if (!BuildZip(asset, KeyOf(effectiveCode), work + L"\\zip.tmp", bytes)) {
            outcome.log = "the case's archive " + declared.file + " cannot be written";
            return outcome;
        }
        ApplyByteOps(bytes, asset.ops);
        WriteBytes(work + L"\\payload\\" + Wide(expand(asset.file)), bytes);
    }
    outcome.built = true;

    PropertyMap properties;
    for (const auto& [name, value] : c.properties)
        properties[Wide(expand(name))] = Wide(expand(value));
    // The file the engine would write for this code; none for a device name.
    const std::wstring uninstallDatabase = DeviceName(effectiveCode)
        ? std::wstring()
        : veltoCommon + L"\\Installers\\uninstall\\" + Wide(effectiveCode) + L".db";

    // Runs one engine call between two snapshots and checks the promises that hold for install and
    // uninstall alike. Both snapshots are returned, because the checks on the uninstall database
    // after each call need them.
    const auto operation = [&](const std::string& name, bool install, bool& result) {
        const Snapshot before = Take(work, uninstallDatabase, effectiveCode);
        FuzzController controller(c.cancelAfter);
        FuzzLog log;
        // An exception skips the assignment below, and the operation then counts as failed.
        result = false;
        try {
            // The install is given the payload folder and the properties, the uninstall nothing
            // but the code.
            result = install ? TEVEngineDoPayloadOperation(controller, log, work + L"\\payload", properties, {})
                             : TEVEngineDoPayloadOperation2(controller, log, Wide(effectiveCode), {});
        } catch (const std::exception& e) {
            outcome.findings.push_back({"exception", name + ": " + e.what()});
        } catch (...) {
            outcome.findings.push_back({"exception", name + ": an exception of no standard type"});
        }
        outcome.log += "---- " + name + (result ? " succeeded" : " failed") + "\n";
        for (const std::string& line : log.tail)
            outcome.log += line + "\n";
        // A missing OperationFinished is forgiven only when the engine logged an exception and
        // neither the options nor the case demand the strict rule. A second call of it is never
        // forgiven.
        const bool finishExcused =
            controller.finished == 0 && log.exceptions > 0 && !options.strictFinish && !c.strictFinish;
        // Exactly one start is required in any case. Only when the counts are right is the result
        // told to the host compared with the returned one.
        if (controller.started != 1 || (controller.finished != 1 && !finishExcused))
            outcome.findings.push_back({"finish", name + ": OperationStarted " + std::to_string(controller.started)
                                                      + " times, OperationFinished "
                                                      + std::to_string(controller.finished) + " times"});
        else if (controller.finished == 1 && controller.finishedWith != result)
            outcome.findings.push_back({"finish", name + ": OperationFinished told another result than the export"});
        // A step dropped on the host's request is never a success.
        if (controller.refusals > 0 && result)
            outcome.findings.push_back({"cancel", name + ": succeeded though the host asked to stop"});
        // One finding with the first bad value is enough, since a broken calculation may report
        // many.
        if (!controller.badProgress.empty())
            outcome.findings.push_back({"progress", name + ": reported " + controller.badProgress.front()});
        const Snapshot after = Take(work, uninstallDatabase, effectiveCode);
        Compare(before, after, name, outcome.findings);
        return std::make_pair(before, after);
    };

    bool installed = false;
    const auto [beforeInstall, afterInstall] = operation("install", true, installed);
    outcome.installed = installed;
    if (c.installs != FuzzCase::Installs::Either && installed != (c.installs == FuzzCase::Installs::Yes))
        outcome.findings.push_back({"installs", installed ? "install succeeded, the case says it fails"
                                                          : "install failed, the case says it succeeds"});
    // Taken before the uninstall below, which empties the folder again.
    const std::vector<std::string> installTree = Tree(work + L"\\install");
    // Looks the name up without adding it to the map, and treats a missing property like an empty
    // one.
    const auto property = [&](const wchar_t* name) {
        const auto found = properties.find(name);
        return found == properties.end() ? std::wstring() : found->second;
    };
    if (!installed) {
        // Run made this folder empty, so anything found in it comes from the failed install.
        if (!installTree.empty())
            outcome.findings.push_back({"failed-leftover", "install failed and left in the install folder:"
                                                               + Differences({}, installTree)});
        // Presence alone would miss a file that was there before and has been overwritten, hence
        // the hash as well.
        if (afterInstall.uninstallDatabase != beforeInstall.uninstallDatabase
            || afterInstall.uninstallDatabaseHash != beforeInstall.uninstallDatabaseHash)
            outcome.findings.push_back({"failed-leftover", "install failed and wrote the uninstall database"});
    } else {
        // A caching run writes none, and "Uninstall" makes the first export uninstall.
        if (!afterInstall.uninstallDatabase && property(L"cachePayload").empty()
            && property(L"installMode") != L"Uninstall")
            outcome.findings.push_back({"uninstall-database", "install succeeded and wrote no uninstall database"});
        // The paths are relative to the install folder, which lets trees of different iterations
        // be compared.
        const std::vector<std::string> tree = Tree(installDir);
        if (referenceTree.empty() && c.mutation == "none") {
            referenceTree = tree;
            // Folders end in a backslash and are skipped. From bin\a.txt|12|ab only |12|ab is
            // kept, so the set knows sizes and hashes but no names.
            for (const std::string& entry : referenceTree)
                if (entry.back() != '\\')
                    referenceFiles.insert(entry.substr(entry.find('|')));
        } else if (c.content == ContentCheck::Exact && tree != referenceTree) {
            outcome.findings.push_back({"content", "installed other than the payload:" + Differences(referenceTree, tree)});
        } else if (c.content == ContentCheck::Contents) {
            // A multiset counts equal files separately, so a payload with two identical files
            // needs both of them installed.
            std::multiset<std::string> files;
            for (const std::string& entry : tree)
                if (entry.back() != '\\')
                    files.insert(entry.substr(entry.find('|')));
            if (files != referenceFiles)
                outcome.findings.push_back({"content", "installed files whose bytes are not the payload's"});
        }
    }

    bool uninstalled = false;
    // The uninstall runs even after a failed install, because it still has to report properly and
    // leave the watched places alone.
    const auto [beforeUninstall, afterUninstall] = operation("uninstall", false, uninstalled);
    (void)beforeUninstall;
    // Leftovers are judged only when both operations claim success; after a failure there is no
    // promise that the folder is empty.
    if (uninstalled && installed) {
        const std::vector<std::string> left = Tree(work + L"\\install");
        if (!left.empty())
            outcome.findings.push_back({"uninstall-leftover", "uninstall succeeded and left:" + Differences({}, left)});
        // A database that was there before the install is not this case's leftover.
        if (afterUninstall.uninstallDatabase && !beforeInstall.uninstallDatabase)
            outcome.findings.push_back({"uninstall-leftover", "uninstall succeeded and left the uninstall database"});
    }

    // Whatever the engine left, the next iteration starts clean.
    if (PlainCode(effectiveCode)) {
        DeleteFileW(uninstallDatabase.c_str());
        DeleteTree(veltoCommon + L"\\Installers\\veltoTemp\\" + Wide(effectiveCode));
    }
    // Both snapshots and the trees were read before this point, so nothing below the folder is
    // needed any more.
    DeleteTree(work);
    return outcome;
}

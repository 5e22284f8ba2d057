#include "database/database_handler.h"

#include "common/strings.h"
#include "database/sqlite_text.h"
#include "logging/message_codes.h"
#include "logging/messages.h"
#include "tev/log_appender.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr int kBusyTimeoutMs = 2000;
// Well under a millisecond of work between two questions to the host.
constexpr int kInstructionsPerContinueCheck = 100000;

// The name as stored in the schema: QuoteIdentifier's quotes removed.
std::string BareName(const std::string& table)
{
    // A name without surrounding quotes is returned unchanged. Inside quotes a doubled quote
    // stands for one, so "a""b" becomes a"b.
    if (table.size() < 2 || table.front() != '"' || table.back() != '"')
        return table;
    std::string name;
    for (size_t at = 1; at + 1 < table.size(); ++at) {
        name += table[at];
        if (table[at] == '"')
            ++at;
    }
    return name;
}

// Matches the beginning exactly, in upper case and with the space. "INSERT OR IGNORE ..." counts;
// "insert ...", a leading blank, CREATE TABLE and BEGIN do not, so a CREATE TABLE joins a
// transaction only if one is already open.
bool OpensTransaction(const char* text)
{
    for (const char* prefix : {"INSERT ", "UPDATE ", "DELETE "}) {
        if (std::strncmp(text, prefix, std::strlen(prefix)) == 0)
            return true;
    }
    return false;
}

// A statement prepared with sqlite3_prepare steps into a bare SQLITE_ERROR;
// the reset gives the failure's own code (SQLITE_CORRUPT, SQLITE_IOERR ...),
// which callers must be able to tell from a callback's answer of 1.
int StepFailure(sqlite3_stmt* statement, int step)
{
    const int specific = sqlite3_reset(statement);
    return specific != SQLITE_OK ? specific : step;
}

} // namespace

bool IsInputOutputFailure(int rc)
{
    const int primary = rc & 0xFF;
    return primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR || primary == SQLITE_FULL;
}

std::string SqliteFailureText(sqlite3* db, int rc)
{
    std::string text = sqlite3_errstr(rc);
    // SQLite keeps the system's error only of a failed open or I/O call;
    // it is the one that tells a full disk from a held or denied file.
    if (db != nullptr && IsInputOutputFailure(rc)) {
        if (const int error = sqlite3_system_errno(db); error != 0)
            text += ", Error " + std::to_string(error);
    }
    return text;
}

// Appends the row's columns to the vector in `context`. The 1 it returns ends ForEachRow after the
// first row, and SelectColumns passes it on when it has read a row.
int CollectRowValues(sqlite3_stmt* statement, void* context)
{
    auto& values = *static_cast<std::vector<std::wstring>*>(context);
    const int columns = sqlite3_column_count(statement);
    for (int column = 0; column < columns; ++column)
        values.push_back(ColumnWide(statement, column));
    return 1;
}

// Returning 0 keeps ForEachRow going, so the int32_t in `context`, which the caller must
// initialise, ends up raised by the number of rows.
int CountRows(sqlite3_stmt*, void* context)
{
    ++*static_cast<int32_t*>(context);
    return 0;
}

DatabaseHandler::DatabaseHandler(LogAppender* logger) : db(nullptr), logger(logger)
{
}

DatabaseHandler::~DatabaseHandler()
{
    Close();
}

int DatabaseHandler::Open(const std::string& path)
{
    // A second Open must not keep the first connection and its file lock.
    Close();
    int rc = sqlite3_open(path.c_str(), &db);
    if (rc != SQLITE_OK) {
        logger->LogCode(level::kHandled, code::DB001,
                        text::kDataBaseNotOpenedPrefix + path + ": (" + std::to_string(rc) + ") "
                            + SqliteFailureText(db, rc));
        sqlite3_close(db);
        db = nullptr;
        return rc;
    }
    rc = sqlite3_busy_timeout(db, kBusyTimeoutMs);
    if (rc != SQLITE_OK)
        logger->LogCodeFormat(level::kFatal, code::DB002, text::kBusyTimeoutFailed, rc,
                              sqlite3_errmsg(db));
    return rc;
}

int DatabaseHandler::Close()
{
    if (db == nullptr)
        return SQLITE_OK;
    // SQLite refuses to close with SQLITE_BUSY while prepared statements remain, so statements
    // from PrepareReusable must be finalized before this.
    const int rc = sqlite3_close(db);
    db = nullptr;
    return rc;
}

void DatabaseHandler::SetContinueCheck(ContinueCheck check, void* context)
{
    continueCheck = check;
    continueContext = context;
}

// Asks the host only while rows are read; a write is never cut short.
// Reads nest (a row handler reads another table), so the outermost one
// installs and removes the progress handler.
class DatabaseHandler::ReadScope {
public:
    explicit ReadScope(DatabaseHandler& handler) : handler(handler)
    {
        if (handler.readDepth++ == 0 && handler.continueCheck != nullptr)
            sqlite3_progress_handler(handler.db, kInstructionsPerContinueCheck, Ask, &handler);
    }
    ~ReadScope()
    {
        // A row handler may have closed the database meanwhile, hence the null check.
        if (--handler.readDepth == 0 && handler.db != nullptr)
            sqlite3_progress_handler(handler.db, 0, nullptr, nullptr);
    }
    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;

private:
    static int Ask(void* self)
    {
        const auto* h = static_cast<DatabaseHandler*>(self);
        // The meanings are opposite: the host's true means go on, while SQLite interrupts the
        // statement on a nonzero answer.
        return h->continueCheck(h->continueContext) ? 0 : 1;
    }

    DatabaseHandler& handler;
};

// True for a name the schema lists as anything but a table, so an index or trigger counts as well
// as a view. An unknown name gives false, and the read that follows reports it as missing.
bool DatabaseHandler::IsView(const std::string& table)
{
    // Asked quietly: a schema that cannot be read fails the read itself, which reports it.
    const std::string name = BareName(table);
    // The schema holds names without quotes, and SQLite resolves them without regard to case; the
    // query has to do both to find the object the read would use.
    const SqliteText query = SqliteFormat("SELECT type FROM sqlite_master WHERE name=%Q COLLATE NOCASE", name.c_str());
    sqlite3_stmt* raw = nullptr;
    if (!query || sqlite3_prepare_v2(db, query.get(), -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return false;
    }
    const SqliteStatement statement(raw);
    if (sqlite3_step(raw) != SQLITE_ROW)
        return false;
    const unsigned char* type = sqlite3_column_text(raw, 0);
    if (type != nullptr && std::strcmp(reinterpret_cast<const char*>(type), "table") == 0)
        return false;
    logger->LogCodeFormat(level::kFatal, code::DB005, text::kNotATable, name.c_str(),
                          type ? reinterpret_cast<const char*>(type) : "NULL");
    return true;
}

int DatabaseHandler::Prepare(sqlite3_stmt** statement, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const int rc = PrepareV(statement, format, arguments);
    va_end(arguments);
    return rc;
}

int DatabaseHandler::PrepareV(sqlite3_stmt** statement, const char* format, va_list arguments)
{
    *statement = nullptr;
    if (db == nullptr)
        return SQLITE_ERROR;
    const SqliteText text(sqlite3_vmprintf(format, arguments));
    if (!text)
        return SQLITE_NOMEM;
    // Autocommit is nonzero while no transaction is open, so only the first write begins one.
    // Execute comes back into this function with "BEGIN", which OpensTransaction does not match,
    // so the recursion ends there. If the prepare below fails, the transaction just begun remains
    // open.
    if (sqlite3_get_autocommit(db) != 0 && OpensTransaction(text.get())) {
        const int begun = Execute("BEGIN");
        if (begun != SQLITE_OK)
            return begun;
    }
    const char* tail = nullptr;
    const int rc = sqlite3_prepare(db, text.get(), static_cast<int>(std::strlen(text.get())), statement, &tail);
    if (rc != SQLITE_OK)
        logger->LogCodeFormat(level::kFatal, code::DB005, text::kPrepareFailed, text.get(), rc,
                              sqlite3_errmsg(db));
    return rc;
}

int DatabaseHandler::Execute(const char* format, ...)
{
    sqlite3_stmt* statement = nullptr;
    va_list arguments;
    va_start(arguments, format);
    const int prepared = PrepareV(&statement, format, arguments);
    va_end(arguments);
    if (prepared != SQLITE_OK)
        return prepared;

    for (;;) {
        const int step = sqlite3_step(statement);
        if (step == SQLITE_ROW) {
            // Rows are not expected here, but the statement is stepped to its end all the same so
            // that its work is completed.
            logger->LogMessage(level::kDetail, text::kUnexpectedRow);
            continue;
        }
        if (step != SQLITE_DONE)
            logger->LogCodeFormat(level::kFatal, code::DB003, text::kStepFailed, step, sqlite3_errmsg(db));
        break;
    }
    // After a failed step, finalize returns the specific error code, where the step itself may
    // give only SQLITE_ERROR. That is why this value is returned and not `step`.
    const int finalized = sqlite3_finalize(statement);
    if (finalized != SQLITE_OK)
        logger->LogCodeFormat(level::kFatal, code::DB004, text::kFinalizeFailed, finalized, sqlite3_errmsg(db));
    return finalized;
}

int DatabaseHandler::ForEachRow(const std::string& table, RowCallback callback, const std::string& clause,
                                void* context)
{
    if (db == nullptr)
        return SQLITE_ERROR;
    // Refused before a SELECT is prepared, since reading a view would run whatever query the
    // database file defines for it.
    if (IsView(table))
        return SQLITE_AUTH;
    sqlite3_stmt* raw = nullptr;
    // Both parts are inserted as they are: the caller quotes the table name where needed, and a
    // clause that is not empty must bring its own leading space, as in " WHERE ...".
    const int prepared = Prepare(&raw, "SELECT * FROM %s%s", table.c_str(), clause.c_str());
    const SqliteStatement statement(raw);
    if (prepared != SQLITE_OK)
        return prepared;
    const ReadScope reading(*this);
    for (;;) {
        const int step = sqlite3_step(raw);
        if (step == SQLITE_ROW) {
            const int answer = callback(raw, context);
            // Stops at once; the remaining rows are not read, and the caller sees the callback's
            // own number.
            if (answer != 0)
                return answer;
            continue;
        }
        return step == SQLITE_DONE ? SQLITE_OK : StepFailure(raw, step);
    }
}

int DatabaseHandler::SelectColumns(const std::string& columns, const std::string& table, const std::string& clause,
                                   std::vector<std::wstring>& values)
{
    if (db == nullptr)
        return SQLITE_ERROR;
    sqlite3_stmt* raw = nullptr;
    const int prepared = Prepare(&raw, "SELECT %s FROM %s%s", columns.c_str(), table.c_str(), clause.c_str());
    const SqliteStatement statement(raw);
    if (prepared != SQLITE_OK)
        return prepared;
    const ReadScope reading(*this);
    const int step = sqlite3_step(raw);
    // Only the first row is read. Without a row the result is SQLITE_OK and `values` is unchanged.
    if (step == SQLITE_ROW)
        return CollectRowValues(raw, &values);
    return step == SQLITE_DONE ? SQLITE_OK : StepFailure(raw, step);
}

int DatabaseHandler::ListTables(std::vector<std::wstring>& names)
{
    if (db == nullptr)
        return SQLITE_ERROR;
    sqlite3_stmt* raw = nullptr;
    const int prepared = Prepare(&raw, "SELECT name FROM sqlite_master WHERE type='table'");
    const SqliteStatement statement(raw);
    if (prepared != SQLITE_OK)
        return prepared;
    int step;
    while ((step = sqlite3_step(raw)) == SQLITE_ROW)
        names.push_back(ColumnWide(raw, 0));
    return step == SQLITE_DONE ? SQLITE_OK : StepFailure(raw, step);
}

int DatabaseHandler::CheckIntegrity(std::string& problem)
{
    problem.clear();
    if (db == nullptr)
        return SQLITE_ERROR;
    sqlite3_stmt* raw = nullptr;
    const int prepared = sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &raw, nullptr);
    const SqliteStatement statement(raw);
    if (prepared != SQLITE_OK) {
        problem = IsInputOutputFailure(prepared) ? SqliteFailureText(db, prepared) : sqlite3_errmsg(db);
        return prepared;
    }
    const int step = sqlite3_step(raw);
    if (step != SQLITE_ROW) {
        const int failure = step == SQLITE_DONE ? SQLITE_CORRUPT : StepFailure(raw, step);
        problem = IsInputOutputFailure(failure) ? SqliteFailureText(db, failure) : sqlite3_errmsg(db);
        return failure;
    }
    const unsigned char* answer = sqlite3_column_text(raw, 0);
    if (answer != nullptr && std::strcmp(reinterpret_cast<const char*>(answer), "ok") == 0)
        return SQLITE_OK;
    problem = answer ? reinterpret_cast<const char*>(answer) : "no answer";
    return SQLITE_CORRUPT;
}

int DatabaseHandler::CommitTransaction()
{
    if (db == nullptr)
        return SQLITE_ERROR;
    // With no transaction open, COMMIT would be an error in SQLite; here it counts as success, so
    // callers need not track whether anything was written.
    if (sqlite3_get_autocommit(db) != 0)
        return SQLITE_OK;
    return Execute("COMMIT");
}

int DatabaseHandler::RollbackTransaction()
{
    if (db == nullptr)
        return SQLITE_ERROR;
    // SQLite may already have rolled back by itself after a severe error, and a ROLLBACK would
    // then fail.
    if (sqlite3_get_autocommit(db) != 0)
        return SQLITE_OK;
    return Execute("ROLLBACK");
}

// Neither begins a transaction nor logs a failure; the caller gets the code, owns the statement
// and must finalize it.
int DatabaseHandler::PrepareReusable(const std::string& text, sqlite3_stmt** statement)
{
    *statement = nullptr;
    if (db == nullptr)
        return SQLITE_ERROR;
    // _v3 rather than the plain prepare: a statement kept across a CREATE
    // TABLE must be prepared again by SQLite instead of failing.
    return sqlite3_prepare_v3(db, text.c_str(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT, statement,
                              nullptr);
}

int DatabaseHandler::StepReusable(sqlite3_stmt* statement)
{
    if (db == nullptr)
        return SQLITE_ERROR;
    // Noted before BEGIN, because the check after the step must tell a transaction the caller had
    // open from one begun here.
    const bool wasOpen = sqlite3_get_autocommit(db) == 0;
    if (!wasOpen && OpensTransaction(sqlite3_sql(statement))) {
        const int begun = Execute("BEGIN");
        if (begun != SQLITE_OK)
            return begun;
    }
    int step;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
    }
    // The reset makes the statement ready for the next row and yields the failure code. Bindings
    // survive a reset, so they are cleared separately; otherwise a parameter left unbound next
    // time would repeat this row's value.
    const int reset = sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    if (step == SQLITE_DONE)
        return SQLITE_OK;
    // SQLite rolled back the transaction the caller had open (a full disk,
    // an I/O error): nothing can run the row again within it, so the failure
    // is reported here.
    if (wasOpen && sqlite3_get_autocommit(db) != 0)
        logger->LogCodeFormat(level::kFatal, code::DB003, "sqlite step: (%d) %s", step, sqlite3_errmsg(db));
    return reset != SQLITE_OK ? reset : step;
}

bool DatabaseHandler::InTransaction() const
{
    return db != nullptr && sqlite3_get_autocommit(db) == 0;
}

std::string QuoteIdentifier(const std::string& name)
{
    // %w doubles quotes inside the name, so a"b becomes "a""b", the form BareName undoes. The
    // result is empty when memory runs out.
    const SqliteText quoted = SqliteFormat("\"%w\"", name.c_str());
    return quoted ? std::string(quoted.get()) : std::string();
}

#include "mutations.h"

#include "zip_bytes.h"

#include <windows.h>

#include <functional>

namespace {

// splitmix64: small, fast and the same on every compiler, which the
// standard distributions are not.
class Random {
public:
    explicit Random(uint64_t seed) : state(seed) {}
    uint64_t Next()
    {
        // The state moves by an odd constant, so it passes through all 2^64 values before it
        // repeats, and a seed of 0 is as good as another. The lines below mix a copy; the state
        // itself stays a plain counter.
        uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // Returns 0 to bound - 1. A bound of 0 gives 0 without a division by zero and without drawing
    // a number, so the generator's state does not move in that case.
    uint32_t Below(uint32_t bound) { return bound ? static_cast<uint32_t>(Next() % bound) : 0; }
    // Below(100) gives 0 to 99, so 0 percent is never true and 100 always is. Each call draws one
    // number: adding or removing a call shifts the later choices of the same case.
    bool Chance(uint32_t percent) { return Below(100) < percent; }
    // The list must hold at least one item, since Below(0) returns 0 and that index would not
    // exist. The result refers into the list, so the list must outlive it.
    template <typename T>
    const T& Pick(const std::vector<T>& items)
    {
        return items[Below(static_cast<uint32_t>(items.size()))];
    }

private:
    uint64_t state;
};

// Uses a generator of its own, so the bytes depend on the two arguments alone and the case's
// random stream is untouched. Random bytes hardly compress, unlike those of Text.
std::string Noise(uint64_t seed, size_t size)
{
    Random random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random.Below(256));
    return bytes;
}

std::string Repeat(const std::string& text, size_t times)
{
    std::string out;
    for (size_t i = 0; i < times; ++i)
        out += text;
    return out;
}

// Three steps run in the plain seed: step 20 passes because 2.0.1 >= 2.0, and steps 10 and 30 have
// no condition. Step 40 needs condition 1, which asks for FUZZ_EXTRAS and leads on to condition 2.
// SeedCase fills in @TOTAL@; the other markers stay in the text here. ParseStatement matches the
// spelling and spacing of these statements, so keep new ones in the same form. The order of the
// tables fixes their page numbers, on which kConditionPage rests.
constexpr char kStdSql[] = R"sql(CREATE TABLE Property (propertyName TEXT PRIMARY KEY, propertyValue TEXT);
INSERT INTO Property VALUES ('veltoCode', '@CODE@');
INSERT INTO Property VALUES ('INSTALLDIR', '@INSTALL@');
INSERT INTO Property VALUES ('TotalSize', '@TOTAL@');
CREATE TABLE Assets (file TEXT, size INTEGER, flags INTEGER);
INSERT INTO Assets VALUES ('app.zip', 1200, 1);
INSERT INTO Assets VALUES ('docs.zip', 300, 2);
CREATE TABLE CommandLib (command TEXT PRIMARY KEY, library TEXT NOT NULL, number INTEGER NOT NULL);
INSERT INTO CommandLib VALUES ('CreateDirectory', 'TEVStdCommands', 1);
INSERT INTO CommandLib VALUES ('InstallFile', 'TEVStdCommands', 2);
INSERT INTO CommandLib VALUES ('InstallFolder', 'TEVStdCommands', 3);
CREATE TABLE CreateDirectory (sequenceNum INTEGER PRIMARY KEY, path TEXT);
CREATE TABLE InstallFile (sequenceNum INTEGER PRIMARY KEY, source TEXT, target TEXT, mode INTEGER);
CREATE TABLE InstallFolder (sequenceNum INTEGER PRIMARY KEY, source TEXT, target TEXT, mode INTEGER);
CREATE TABLE Condition (sequenceNum INTEGER PRIMARY KEY, leftOperand TEXT, operator TEXT, rightOperand TEXT, nextCondition INTEGER, logicalOperator TEXT);
INSERT INTO Condition VALUES (1, '[FUZZ_EXTRAS]', '==', '1', 2, '&&');
INSERT INTO Condition VALUES (2, '[INSTALLDIR]', '!=', '', 0, '');
INSERT INTO Condition VALUES (3, '2.0.1', '>=', '2.0', 0, '');
CREATE TABLE ExecuteSeq (sequenceNum INTEGER PRIMARY KEY, command TEXT NOT NULL, condition INTEGER NOT NULL DEFAULT 0);
INSERT INTO ExecuteSeq VALUES (10, 'CreateDirectory', 0);
INSERT INTO CreateDirectory VALUES (10, '[INSTALLDIR]');
INSERT INTO ExecuteSeq VALUES (20, 'InstallFolder', 3);
INSERT INTO InstallFolder VALUES (20, '[TEV_ASSETS1]\app', '[INSTALLDIR]', 1);
INSERT INTO ExecuteSeq VALUES (30, 'InstallFile', 0);
INSERT INTO InstallFile VALUES (30, '[TEV_ASSETS2]\docs\readme.txt', '[INSTALLDIR]\readme.txt', 0);
INSERT INTO ExecuteSeq VALUES (40, 'InstallFile', 1);
INSERT INTO InstallFile VALUES (40, '[TEV_ASSETS2]\docs\license.txt', '[INSTALLDIR]\extras.txt', 0);
)sql";

// The name commit is quoted because it is an SQL keyword. The size 5 is the length of "probe", the
// one file's content in SeedCase. ProbeBehaviour addresses the columns of Probe by position, so
// their order must not change without it.
constexpr char kProbeSql[] = R"sql(CREATE TABLE Property (propertyName TEXT PRIMARY KEY, propertyValue TEXT);
INSERT INTO Property VALUES ('veltoCode', '@CODE@');
INSERT INTO Property VALUES ('INSTALLDIR', '@INSTALL@');
INSERT INTO Property VALUES ('TotalSize', '5');
CREATE TABLE Assets (file TEXT, size INTEGER, flags INTEGER);
INSERT INTO Assets VALUES ('probe.zip', 5, 0);
CREATE TABLE CommandLib (command TEXT PRIMARY KEY, library TEXT NOT NULL, number INTEGER);
INSERT INTO CommandLib VALUES ('Probe', 'TEVTestCommands', 1);
CREATE TABLE Condition (sequenceNum INTEGER, leftOperand TEXT, operator TEXT, rightOperand TEXT, nextCondition TEXT, logicalOperator TEXT);
CREATE TABLE Probe (sequenceNum INTEGER, name TEXT, perform TEXT, rollback TEXT, "commit" TEXT, status TEXT, count TEXT, message TEXT, uninstall TEXT);
CREATE TABLE ExecuteSeq (sequenceNum INTEGER PRIMARY KEY, command TEXT NOT NULL, condition INTEGER);
INSERT INTO ExecuteSeq VALUES (1, 'Probe', 0);
INSERT INTO Probe VALUES (1, 'first', '', '', '', '', '', '', '');
INSERT INTO ExecuteSeq VALUES (2, 'Probe', 0);
INSERT INTO Probe VALUES (2, 'second', '', '', '', '', '', 'step [INSTALLDIR]', '');
INSERT INTO ExecuteSeq VALUES (3, 'Probe', 0);
INSERT INTO Probe VALUES (3, 'third', '', '', '', '', '', '', '');
)sql";

// ---- SQL text as statements -------------------------------------------------

// The total size steers progress alone, and the code names the uninstall
// that follows: their mutations have classes of their own.
constexpr char kTotalSizeRow[] = "INSERT INTO Property VALUES ('TotalSize'";
// Compared with the start of a statement character by character, so it must match the seed's
// spelling, blanks included. Render keeps that spelling, so the row is still found after an edit
// of its values.
constexpr char kCodeRow[] = "INSERT INTO Property VALUES ('veltoCode'";

// Cuts the text at semicolons outside quotes. A doubled quote inside a literal flips the flag
// twice and so leaves it as it was. Leading blanks and newlines go, because ParseStatement expects
// the keyword first. Text after the last semicolon is dropped, so a caller must end its SQL with
// one.
std::vector<std::string> Statements(const std::string& sql)
{
    std::vector<std::string> out;
    size_t start = 0;
    bool quoted = false;
    for (size_t i = 0; i < sql.size(); ++i) {
        if (sql[i] == '\'')
            quoted = !quoted;
        else if (sql[i] == ';' && !quoted) {
            std::string statement = sql.substr(start, i - start);
            while (!statement.empty() && (statement[0] == '\n' || statement[0] == ' '))
                statement.erase(0, 1);
            if (!statement.empty())
                out.push_back(statement);
            start = i + 1;
        }
    }
    return out;
}

// Ends every statement with a semicolon, the last one too, so that Statements can read the result
// back without losing it.
std::string Join(const std::vector<std::string>& statements)
{
    std::string sql;
    for (const std::string& statement : statements)
        sql += statement + ";\n";
    return sql;
}

// Splits "a, 'b, c', d" at its top-level commas.
std::vector<std::string> SplitList(const std::string& list)
{
    std::vector<std::string> items;
    std::string item;
    bool quoted = false;
    // Together with the quote flag, the depth keeps a comma inside a literal or a bracketed
    // expression within its item.
    int depth = 0;
    for (char c : list) {
        if (c == '\'')
            quoted = !quoted;
        if (!quoted && c == '(')
            ++depth;
        if (!quoted && c == ')')
            --depth;
        if (c == ',' && !quoted && depth == 0) {
            items.push_back(item);
            item.clear();
            continue;
        }
        // Blanks before an item are dropped, since JoinList puts its own back. Blanks inside a
        // literal survive: the opening quote has already made the item non-empty.
        if (!(item.empty() && c == ' '))
            item += c;
    }
    // The last item has no comma after it. The push also means that an empty list yields one empty
    // item, so callers can draw an index below items.size() without checking for zero.
    items.push_back(item);
    return items;
}

std::string JoinList(const std::vector<std::string>& items)
{
    std::string out;
    for (size_t i = 0; i < items.size(); ++i)
        out += (i ? ", " : "") + items[i];
    return out;
}

// Doubles the quotes within the text: a'b becomes 'a''b'. Statements and SplitList rely on this
// doubling to tell where a literal ends.
std::string Quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) {
        quoted += c;
        if (c == '\'')
            quoted += '\'';
    }
    return quoted + "'";
}

// A text shorter than the prefix compares unequal, so it gives false and needs no length check
// beforehand.
bool StartsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// "CREATE TABLE name (list)" or "INSERT INTO name VALUES (list)".
struct Statement {
    std::string head;  // up to and including the table name
    std::string table;
    std::string middle;  // " (" or " VALUES ("
    std::vector<std::string> items;
    bool create = false;
};

// Splits a statement so that Render can put it together again. "INSERT INTO Assets VALUES
// ('docs.zip', 300, 2)" gives the table Assets, the head "INSERT INTO Assets", the middle " VALUES
// (" and three items. Other statements, such as CREATE VIEW, give false and leave the output as it
// was, because nothing is written before the checks have passed.
bool ParseStatement(const std::string& text, Statement& statement)
{
    const bool create = StartsWith(text, "CREATE TABLE ");
    const bool insert = StartsWith(text, "INSERT INTO ");
    if (!create && !insert)
        return false;
    // The lengths of the two prefixes, 13 for "CREATE TABLE " and 12 for "INSERT INTO ". They must
    // follow the strings above if those change.
    const size_t nameStart = create ? 13 : 12;
    const size_t nameEnd = text.find(' ', nameStart);
    const size_t open = text.find('(', nameStart);
    if (nameEnd == std::string::npos || open == std::string::npos || text.back() != ')')
        return false;
    statement.create = create;
    statement.table = text.substr(nameStart, nameEnd - nameStart);
    statement.head = text.substr(0, nameEnd);
    statement.middle = text.substr(nameEnd, open + 1 - nameEnd);
    // The 2 takes off the opening and the closing bracket. The list runs to the last character of
    // the text, so brackets within values do no harm.
    statement.items = SplitList(text.substr(open + 1, text.size() - open - 2));
    return true;
}

std::string Render(const Statement& statement)
{
    return statement.head + statement.middle + JoinList(statement.items) + ")";
}

// The tables, "Condition" left out: a missing condition table has a class
// of its own.
std::vector<std::string> Tables(const std::vector<std::string>& statements)
{
    std::vector<std::string> tables;
    for (const std::string& text : statements) {
        Statement statement;
        if (ParseStatement(text, statement) && statement.create && statement.table != "Condition")
            tables.push_back(statement.table);
    }
    return tables;
}

// Changes one statement if it belongs to the table `from`, and otherwise hands it back untouched.
// Callers run it over the whole list, so that CREATE TABLE and its INSERTs move together. A table
// name stored as a value, such as 'InstallFile' in ExecuteSeq, stays as it is.
std::string RenameTable(const std::string& text, const std::string& from, const std::string& to)
{
    Statement statement;
    if (!ParseStatement(text, statement) || statement.table != from)
        return text;
    // The head ends with the table name, so cutting from.size() characters leaves "CREATE TABLE "
    // or "INSERT INTO " in front of the new name.
    statement.head = statement.head.substr(0, statement.head.size() - from.size()) + to;
    return Render(statement);
}

// ---- value lists --------------------------------------------------------------

const std::vector<std::string> kNumbers = {
    "0", "-1", "2147483647", "2147483648", "-2147483648", "-2147483649", "4294967295", "4294967296",
    "9223372036854775807", "-9223372036854775808", "99999999999999999999999", "1e308", "-1e308", "1.5",
    "0x10", "' 12'", "'12abc'", "''", "X'00ff'", "NULL", "'-0'", "'+7'"};

// Entries are finished SQL expressions with their quotes, since ReplaceValue puts them into the
// statement as they are. That is why the last two can join text with char(), which a quoted string
// could not express.
const std::vector<std::string> kOddTexts = {
    "'['", "']'", "'[['", "'[]'", "'[INSTALLDIR'", "'INSTALLDIR]'", "'[[INSTALLDIR]]'", "'[NoSuchToken]'",
    "'[TEV_ASSETS9]\\x'", "'[INSTALLDIR][INSTALLDIR][INSTALLDIR]'", "'%s%s%s%n%ls'", "'%'", "''", "' '",
    "NULL", "X'c328'", "'\xc3\x28'", "'\xf0\x9f\x92\xa9 [INSTALLDIR]'", "'\\\\?\\C:\\'", "'\\\\'",
    "'[INSTALLDIR]\\con'", "'[INSTALLDIR]\\a:b'", "'[INSTALLDIR]\\*'", "'[INSTALLDIR]\\x.'", "'[ProgramFiles64]\\..'",
    "'[INSTALLDIR]' || char(10) || 'x'", "'[INSTALLDIR]' || char(0) || 'x'"};

std::string LongText(Random& random)
{
    const std::vector<std::string> units = {"A", "[", "[INSTALLDIR]", "\\", "[x]", "\xc3\xa9"};
    const std::vector<size_t> lengths = {255, 260, 300, 4095, 4096, 5000, 33000};
    // The lengths count repetitions, not bytes: 33000 times "[INSTALLDIR]", which has 12
    // characters, makes 396000 characters before any token is expanded. The fixed start keeps the
    // value a path below the install folder.
    return Quote("[INSTALLDIR]\\" + Repeat(random.Pick(units), random.Pick(lengths)));
}

// Codes that must never be taken for paths or for the shared record.
const std::vector<std::string> kOddCodes = {
    "", ".", "..", "..\\..\\..\\..\\..\\..\\..\\@CDECOYNAME@", "../../../../../../../@CDECOYNAME@",
    "C:\\@CDECOYNAME@", "\\\\?\\C:\\@CDECOYNAME@", "CON", "nul.txt", "COM1", "LPT9.db", "CommonUninstall",
    "@CODE@.", "@CODE@ ", " @CODE@", "@CODE@\\x", "@CODE@:stream", "@CODE@*", "@CODE@\x01", "{@CODE@}",
    "@CODE@/..", "[INSTALLDIR]", "[VeltoCommon]", std::string(201, 'A'), std::string(400, 'B')};

// ---- the mutations ----------------------------------------------------------------

using Mutation = std::function<void(FuzzCase&, Random&)>;

// Reads the SQL into a list, lets `change` edit it in place and writes the whole text back. The
// edit may add, drop or replace statements, but their order counts: a table has to be created
// before its rows are inserted.
void MutateStatements(FuzzCase& c, const std::function<void(std::vector<std::string>&)>& change)
{
    std::vector<std::string> statements = Statements(c.sql);
    change(statements);
    c.sql = Join(statements);
}

// A random value of a random INSERT replaced by `value(random)`.
void ReplaceValue(FuzzCase& c, Random& random, const std::function<std::string(Random&)>& value,
                  const std::string& onlyTable = "")
{
    MutateStatements(c, [&](std::vector<std::string>& statements) {
        std::vector<size_t> inserts;
        // Collects the INSERT rows that may be hit. Without a table name, the rows for the total
        // size and the code are passed over, as they belong to SqlTotalSize and SqlCode. With a
        // table name, that name alone decides.
        for (size_t i = 0; i < statements.size(); ++i) {
            Statement statement;
            if (ParseStatement(statements[i], statement) && !statement.create
                && (onlyTable.empty() || statement.table == onlyTable)
                && (!onlyTable.empty()
                    || !(StartsWith(statements[i], kTotalSizeRow) || StartsWith(statements[i], kCodeRow))))
                inserts.push_back(i);
        }
        // No suitable row leaves the SQL as it was. The check must come before Pick, which needs a
        // non-empty list.
        if (inserts.empty())
            return;
        const size_t at = random.Pick(inserts);
        Statement statement;
        ParseStatement(statements[at], statement);
        // The column is drawn too, so a key or a NOT NULL column can be hit. SQLite then refuses
        // the SQL, for example when NULL lands in ExecuteSeq's command, and there is no database
        // to install from.
        statement.items[random.Below(static_cast<uint32_t>(statement.items.size()))] = value(random);
        statements[at] = Render(statement);
    });
}

void SetCode(FuzzCase& c, const std::string& code)
{
    c.code = code;
}

// Takes CREATE TABLE away together with the table's INSERTs. Rows left behind would have no table
// to go into, and the SQL would fail before the engine sees a database.
void SqlDropTable(FuzzCase& c, Random& random)
{
    MutateStatements(c, [&](std::vector<std::string>& statements) {
        const std::string table = random.Pick(Tables(statements));
        std::vector<std::string> kept;
        for (const std::string& text : statements) {
            Statement statement;
            if (!(ParseStatement(text, statement) && statement.table == table))
                kept.push_back(text);
        }
        statements = kept;
    });
    c.content = ContentCheck::None;
}

void SqlRenameTable(FuzzCase& c, Random& random)
{
    MutateStatements(c, [&](std::vector<std::string>& statements) {
        const std::string table = random.Pick(Tables(statements));
        const std::vector<std::string> names = {table + "_", "\"" + table + " \"", "x" + table};
        // The name is drawn once, outside the loop, so that the table and its rows get the same
        // one and the SQL stays valid.
        const std::string to = random.Pick(names);
        for (std::string& text : statements)
            text = RenameTable(text, table, to);
    });
}

void SqlConditionTable(FuzzCase& c, Random& random)
{
    // Without a Condition table no step has a condition: the guarded steps
    // run, and what is installed may differ from the seed's tree.
    const bool drop = random.Chance(50);
    MutateStatements(c, [&](std::vector<std::string>& statements) {
        std::vector<std::string> kept;
        for (const std::string& text : statements) {
            Statement statement;
            const bool condition = ParseStatement(text, statement) && statement.table == "Condition";
            if (!condition)
                kept.push_back(text);
            else if (!drop)
                kept.push_back(RenameTable(text, "Condition", "Conditions"));
        }
        statements = kept;
    });
    c.content = ContentCheck::None;
}

void SqlRenameColumn(FuzzCase& c, Random& random)
{
    // Columns are read by position, so a renamed column changes nothing,
    // but for the key columns the engine's queries name (sequenceNum,
    // propertyName): the payload then fails, it never installs other files.
    MutateStatements(c, [&](std::vector<std::string>& statements) {
        // Works on all the CREATE TABLE statements, Condition included, unlike the classes that
        // draw from Tables().
        std::vector<size_t> creates;
        for (size_t i = 0; i < statements.size(); ++i)
            if (StartsWith(statements[i], "CREATE TABLE "))
                creates.push_back(i);
        const size_t at = random.Pick(creates);
        Statement statement;
        ParseStatement(statements[at], statement);
        std::string& column = statement.items[random.Below(static_cast<uint32_t>(statement.items.size()))];
        const size_t blank = column.find(' ');
        // Replaces the name and keeps everything from the first blank on, so type and constraints
        // survive: "size INTEGER" may become "renamed 42" INTEGER, with the new name in double
        // quotes because of its blank. A column without a type gets the new name alone.
        column = "\"renamed " + std::to_string(random.Below(100)) + "\"" + (blank == std::string::npos ? "" : column.substr(blank));
        statements[at] = Render(statement);
    });
}

void SqlDropColumn(FuzzCase& c, Random& random)
{
    MutateStatements(c, [&](std::vector<std::string>& statements) {
        const std::string table = random.Pick(Tables(statements));
        int column = -1;
        for (std::string& text : statements) {
            Statement statement;
            if (!ParseStatement(text, statement) || statement.table != table)
                continue;
            // The column is drawn at the table's first statement and then kept for the rest. With
            // a new draw for each row, values would slide into the wrong columns.
            if (column < 0)
                column = static_cast<int>(random.Below(static_cast<uint32_t>(statement.items.size())));
            // A table's only column stays, since SQL knows no table without columns. CREATE TABLE
            // and the rows lose the same position, so their counts still agree.
            if (column < static_cast<int>(statement.items.size()) && statement.items.size() > 1)
                statement.items.erase(statement.items.begin() + column);
            text = Render(statement);
        }
    });
    c.content = ContentCheck::None;
}

void SqlAddColumn(FuzzCase& c, Random& random)
{
    MutateStatements(c, [&](std::vector<std::string>& statements) {
        const std::string table = random.Pick(Tables(statements));
        for (std::string& text : statements) {
            Statement statement;
            if (!ParseStatement(text, statement) || statement.table != table)
                continue;
            // Added at the end, so columns read by position keep their places. The rows need a
            // value as well: an INSERT without a column list must give as many values as the table
            // has columns.
            statement.items.push_back(statement.create ? "extra TEXT" : "'[INSTALLDIR]'");
            text = Render(statement);
        }
    });
    c.content = ContentCheck::None;
}

void SqlNull(FuzzCase& c, Random& random)
{
    ReplaceValue(c, random, [](Random&) { return std::string("NULL"); });
    c.content = ContentCheck::None;
}

void SqlNumber(FuzzCase& c, Random& random)
{
    ReplaceValue(c, random, [](Random& r) { return r.Pick(kNumbers); });
    c.content = ContentCheck::None;
}

void SqlOddText(FuzzCase& c, Random& random)
{
    // One time in four a very long text, otherwise an entry of the list.
    ReplaceValue(c, random, [](Random& r) { return r.Chance(25) ? LongText(r) : r.Pick(kOddTexts); });
    c.content = ContentCheck::None;
}

void SqlTotalSize(FuzzCase& c, Random& random)
{
    // Sizes steer progress only: what is installed stays the same.
    if (random.Chance(50))
        ReplaceValue(c, random, [](Random& r) { return r.Pick(kNumbers); }, "Assets");
    else
        MutateStatements(c, [&](std::vector<std::string>& statements) {
            // Rewrites the whole row with a new value and keeps its property name. This is the way
            // in for that row, as ReplaceValue without a table name leaves it out. Entries of both
            // lists are SQL already, so they go in without Quote.
            for (std::string& text : statements)
                if (StartsWith(text, kTotalSizeRow))
                    text = "INSERT INTO Property VALUES ('TotalSize', "
                        + (random.Chance(70) ? random.Pick(kNumbers) : random.Pick(kOddTexts)) + ")";
        });
}

void SqlConditionChain(FuzzCase& c, Random& random)
{
    // Loops (a condition leading back to itself or to an earlier one) and
    // links to conditions that do not exist.
    const std::vector<std::string> shapes = {
        "INSERT INTO Condition VALUES (7, '1', '==', '1', 7, '&&')",
        "INSERT INTO Condition VALUES (7, '1', '==', '2', 7, '||')",
        "INSERT INTO Condition VALUES (7, '1', '==', '1', 8, '&&');INSERT INTO Condition VALUES (8, 'a', '!=', 'b', 7, '&&')",
        "INSERT INTO Condition VALUES (7, '1', '==', '1', 99, '&&')",
        "INSERT INTO Condition VALUES (7, '1', '==', '1', -5, '&&')",
        "INSERT INTO Condition VALUES (7, '1', '==', '1', 2147483648, '&&')",
        "INSERT INTO Condition VALUES (7, '[INSTALLDIR]', '=', '1', 0, '')",
        "INSERT INTO Condition VALUES (7, '1', '==', '1', 1, '&')"};
    std::string shape = random.Pick(shapes);
    const std::vector<std::string> targets = {"7", "99", "-1", "NULL", "'7'", "'x'"};
    // Value for the condition column of one step. 7 leads into the new chain, and '7' does too,
    // because SQLite turns it into a number in an INTEGER column. 99 and -1 lead nowhere. NULL
    // breaks that column's NOT NULL, so the SQL itself fails.
    const std::string target = random.Pick(targets);
    MutateStatements(c, [&](std::vector<std::string>& statements) {
        // A shape may hold two statements, so it is split first; the added semicolon keeps
        // Statements from dropping the last one. The seed uses conditions 1 to 3, which leaves 7
        // and 8 free. With the first shape and target 7, condition 7 is true and its && leads to
        // condition 7 again, so following the links never ends.
        for (const std::string& part : Statements(shape + ";"))
            statements.push_back(part);
        std::vector<size_t> steps;
        for (size_t i = 0; i < statements.size(); ++i)
            if (StartsWith(statements[i], "INSERT INTO ExecuteSeq "))
                steps.push_back(i);
        Statement statement;
        const size_t at = random.Pick(steps);
        ParseStatement(statements[at], statement);
        // Item 2 is the condition column of ExecuteSeq, after sequenceNum and command.
        statement.items[2] = target;
        statements[at] = Render(statement);
    });
    c.content = ContentCheck::None;
}

void SqlLibraryName(FuzzCase& c, Random& random)
{
    const std::vector<std::string> names = {
        "''", "NULL", "'TEVStdCommands.dll'", "'tevstdcommands'", "'TEVStdCommands '", "'..\\bin\\TEVStdCommands'",
        "'..\\..\\..\\@CDECOYNAME@\\x'", "'C:\\windows\\system32\\kernel32'", "'kernel32'", "'TEVTestNoEntry'",
        "'CON'", "'TEVStdCommands:x'", "'TEVStdCommands/x'", "'" + std::string(300, 'L') + "'", "'TEVEngine'",
        "'\xc3\xa9'"};
    ReplaceValue(c, random, [&](Random& r) { return r.Pick(names); }, "CommandLib");
    c.content = ContentCheck::None;
}

void SqlView(FuzzCase& c, Random& random)
{
    // A plain view reads the same rows as its table.
    MutateStatements(c, [&](std::vector<std::string>& statements) {
        const std::string table = random.Pick(Tables(statements));
        // The INSERTs have to move along with the table, because SQLite takes no rows into a plain
        // view. After that the old name is free for the view.
        for (std::string& text : statements)
            text = RenameTable(text, table, table + "_rows");
        statements.push_back("CREATE VIEW " + table + " AS SELECT * FROM " + table + "_rows");
    });
}

void SqlRecursiveView(FuzzCase& c, Random& random)
{
    const std::vector<std::string> tables = {"ExecuteSeq", "Condition", "Assets", "CommandLib"};
    const std::string table = random.Pick(tables);
    MutateStatements(c, [&](std::vector<std::string>& statements) {
        for (std::string& text : statements)
            text = RenameTable(text, table, table + "_rows");
        // r counts up from 1 and has no end. Joined with the table's rows it repeats them for
        // ever, so a reader that waits for the last row never reaches it.
        statements.push_back("CREATE VIEW " + table
                             + " AS WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT t.* FROM "
                             + table + "_rows t, r");
    });
    c.content = ContentCheck::None;
}

void SqlCode(FuzzCase& c, Random& random)
{
    const std::string code = random.Pick(kOddCodes);
    MutateStatements(c, [&](std::vector<std::string>& statements) {
        for (std::string& text : statements)
            if (StartsWith(text, kCodeRow))
                text = "INSERT INTO Property VALUES ('veltoCode', " + Quote(code) + ")";
    });
    // The case must carry the same code as the database row, since the uninstall goes by it. The
    // code is therefore drawn once, before the statements are changed.
    SetCode(c, code);
    c.content = ContentCheck::None;
}

// ---- the database file --------------------------------------------------------

void DbBitFlip(FuzzCase& c, Random& random)
{
    // Anywhere past the header; a flip in a value changes what the payload says.
    const uint32_t flips = 1 + random.Below(4);
    // One to four flips, each of a single bit, at offsets 100 to 12387. With pages of 4096 bytes
    // that covers the first three pages after the header and the start of the fourth.
    for (uint32_t i = 0; i < flips; ++i)
        c.dbOps.push_back({'x', 100 + random.Below(12 * 1024), std::string(1, static_cast<char>(1 << random.Below(8)))});
    c.content = ContentCheck::None;
}

void DbTruncateHeader(FuzzCase& c, Random& random)
{
    // Nothing of the header, or part of it: no table can be read at all.
    const std::vector<uint64_t> lengths = {0, 1, 15, 16, 99};
    // All lengths are below 100, the size of SQLite's file header. 15 cuts into the 16 bytes that
    // identify the format, and 16 keeps just those.
    c.dbOps.push_back({'t', random.Pick(lengths), {}});
}

void DbTruncate(FuzzCase& c, Random& random)
{
    const std::vector<uint64_t> lengths = {100, 101, 512, 1024, 4096, 4097, 8192, 40960};
    // At least 100 bytes remain, so the header itself stays whole. The fixed lengths sit at or
    // near page limits: 4096 keeps exactly the first page, 4097 one byte of the second, and 40960
    // ends right after page 10.
    c.dbOps.push_back({'t', random.Chance(50) ? random.Pick(lengths) : 100 + random.Below(48 * 1024), {}});
}

void DbHeader(FuzzCase& c, Random& random)
{
    struct HeaderField {
        uint32_t offset;
        uint32_t width;
    };
    const std::vector<HeaderField> fields = {{0, 16}, {16, 2}, {18, 1}, {19, 1}, {20, 1}, {21, 1}, {22, 1},
                                             {23, 1}, {24, 4}, {28, 4}, {32, 4}, {36, 4}, {40, 4}, {44, 4},
                                             {48, 4}, {52, 4}, {56, 4}, {60, 4}, {64, 4}, {92, 4}, {96, 4}};
    const HeaderField field = random.Pick(fields);
    std::string bytes;
    const uint32_t style = random.Below(3);
    // The field is overwritten in its full width in one of three styles: all zero bytes, all 0xff,
    // or a random byte at each place.
    for (uint32_t i = 0; i < field.width; ++i)
        bytes += static_cast<char>(style == 0 ? 0 : style == 1 ? 0xff : random.Below(256));
    c.dbOps.push_back({'s', field.offset, bytes});
}

// The std seed's tables take one page each, in the order of the SQL text;
// "Condition" is page 10.
constexpr uint32_t kConditionPage = 10;

void CorruptPageHeader(FuzzCase& c, Random& random, uint32_t page)
{
    // Page type, first freeblock, cell count, content start, fragmented
    // bytes, the first cell pointers.
    const uint32_t base = page == 1 ? 100 : (page - 1) * 4096;
    // The mask runs from 1 to 255 and never is 0, which would leave the byte unchanged.
    c.dbOps.push_back({'x', base + random.Below(16), std::string(1, static_cast<char>(1 + random.Below(255)))});
}

void DbPageHeader(FuzzCase& c, Random& random)
{
    uint32_t page = 1 + random.Below(15);
    // Steps over the condition page, which has a class of its own: a draw of 9 stays 9, and 10 to
    // 15 become 11 to 16. The probe seed orders its tables differently, so no page is skipped
    // there.
    if (c.seed == "std" && page >= kConditionPage)
        ++page;
    CorruptPageHeader(c, random, page);
}

void DbConditionPage(FuzzCase& c, Random& random)
{
    // Fits the std seed alone. Before Condition come the schema page, two pages each for Property
    // and CommandLib, whose TEXT keys need an index, and one each for Assets, CreateDirectory,
    // InstallFile and InstallFolder: nine in all. A table or text key added before it moves the
    // page.
    CorruptPageHeader(c, random, kConditionPage);
}

// ---- the archives ----------------------------------------------------------------

bool AssetLayout(const FuzzCase& c, size_t asset, std::string& bytes, ZipLayout& layout)
{
    // Builds the asset as it stands now, to learn at which offsets its fields and data lie. The
    // operations recorded from this layout fit only as long as the entries do not change
    // afterwards. The process number in the scratch name keeps batch processes that run side by
    // side apart. On false, the callers return and leave the case unmutated.
    wchar_t folder[MAX_PATH];
    GetTempPathW(MAX_PATH, folder);
    const std::wstring scratch = std::wstring(folder) + L"tev-fuzz-layout-" + std::to_wstring(GetCurrentProcessId()) + L".zip";
    return BuildZip(c.assets[asset], "TEVFUZZ00000000", scratch, bytes) && ParseZip(bytes, layout);
}

std::string OddFieldValue(Random& random, uint32_t width, const std::string& bytes, uint32_t offset)
{
    uint32_t old = 0;
    // Reads the field low byte first, as ZIP stores its numbers: the bytes 34 12 give 0x1234. The
    // width may be 4 at most, the size of `old`.
    for (int i = static_cast<int>(width) - 1; i >= 0; --i)
        old = old << 8 | static_cast<unsigned char>(bytes[offset + i]);
    const std::vector<uint32_t> values = {0, 1, old + 1, old - 1, old * 2, old / 2, 0x7fffffff, 0x80000000,
                                          0xffffffff, 0xffff, 0x8000, random.Below(0xffffffffu)};
    uint32_t value = random.Pick(values);
    // Several choices can give the old value back, such as old * 2 when the field is 0. Turning
    // the lowest bit makes that 1.
    if (value == old)
        value ^= 1;
    std::string out;
    // Writes the low bytes first and drops what does not fit: 0x7fffffff becomes 0xffff in a field
    // of two bytes.
    for (uint32_t i = 0; i < width; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xff);
    return out;
}

// Tells the central directory's three lengths from its other fields. A reader adds them up to find
// the next entry, so a wrong one spoils all entries after it, and ZipCentralLengths handles them
// apart from ZipCentralHeader.
bool IsCentralLength(const std::string& field)
{
    return field.rfind("central", 0) == 0
        && (field.find(".nlen") != std::string::npos || field.find(".xlen") != std::string::npos
            || field.find(".clen") != std::string::npos);
}

void ZipField(FuzzCase& c, Random& random, const std::string& prefix, bool centralLengths)
{
    const size_t asset = random.Below(static_cast<uint32_t>(c.assets.size()));
    std::string bytes;
    ZipLayout layout;
    if (!AssetLayout(c, asset, bytes, layout))
        return;
    // Inside this namespace the plain name ZipField means the function, so the struct needs the
    // leading colons.
    std::vector<::ZipField> fields;
    for (const ::ZipField& field : layout.fields)
        if (StartsWith(field.name, prefix) && IsCentralLength(field.name) == centralLengths)
            fields.push_back(field);
    if (fields.empty())
        return;
    const ::ZipField field = random.Pick(fields);
    // The change is recorded as an operation on the finished archive. Editing the entry instead
    // would let the archive be built anew with matching headers.
    c.assets[asset].ops.push_back({'s', field.offset, OddFieldValue(random, field.width, bytes, field.offset)});
    // A name length moves the name's end: the entries then carry other names.
    if (field.name.find("nlen") != std::string::npos)
        c.content = ContentCheck::Contents;
    c.what = "sets " + c.assets[asset].file + " " + field.name;
}

void ZipLocalHeader(FuzzCase& c, Random& random)
{
    ZipField(c, random, "local", false);
}

void ZipCentralHeader(FuzzCase& c, Random& random)
{
    ZipField(c, random, "central", false);
}

void ZipCentralLengths(FuzzCase& c, Random& random)
{
    // The lengths that place the next entry of the central directory.
    ZipField(c, random, "central", true);
}

void ZipEnd(FuzzCase& c, Random& random)
{
    ZipField(c, random, "eocd", false);
}

void ZipEncryptionFlag(FuzzCase& c, Random& random)
{
    const size_t asset = random.Below(static_cast<uint32_t>(c.assets.size()));
    std::string bytes;
    ZipLayout layout;
    if (!AssetLayout(c, asset, bytes, layout))
        return;
    // Gathers the flags of local and central headers alike. One of them is changed, so the two
    // headers of that entry then disagree.
    std::vector<::ZipField> flags;
    for (const ::ZipField& field : layout.fields)
        if (field.name.find(".flags") != std::string::npos)
            flags.push_back(field);
    const ::ZipField field = random.Pick(flags);
    // In ZIP, bit 0 marks an entry as encrypted and bit 3 says that its sizes follow the data. The
    // first is chosen four times out of five.
    c.assets[asset].ops.push_back({'x', field.offset, std::string(1, random.Chance(80) ? '\x01' : '\x08')});
    c.what = "toggles a bit of " + c.assets[asset].file + " " + field.name;
}

void ZipData(FuzzCase& c, Random& random)
{
    const size_t asset = random.Below(static_cast<uint32_t>(c.assets.size()));
    std::string bytes;
    ZipLayout layout;
    if (!AssetLayout(c, asset, bytes, layout))
        return;
    const ZipRange range = random.Pick(layout.data);
    // An entry without data, such as a folder, has no byte to flip. Below(0) would give 0, and the
    // flip would land on whatever follows the empty range.
    if (range.size == 0)
        return;
    // Flips one bit within an entry's stored data and leaves the headers alone, so a reader can
    // notice the damage only while unpacking or by the checksum. The content check stays as the
    // seed set it.
    c.assets[asset].ops.push_back(
        {'x', range.offset + random.Below(range.size), std::string(1, static_cast<char>(1 << random.Below(8)))});
}

void ZipTruncate(FuzzCase& c, Random& random)
{
    const size_t asset = random.Below(static_cast<uint32_t>(c.assets.size()));
    std::string bytes;
    ZipLayout layout;
    if (!AssetLayout(c, asset, bytes, layout))
        return;
    // The new length is 0 to size - 1, so at least one byte is lost.
    c.assets[asset].ops.push_back({'t', random.Below(static_cast<uint32_t>(bytes.size())), {}});
}

void ZipDuplicate(FuzzCase& c, Random& random)
{
    AssetSpec& asset = c.assets[random.Below(static_cast<uint32_t>(c.assets.size()))];
    const ZipEntrySpec entry = asset.entries[random.Below(static_cast<uint32_t>(asset.entries.size()))];
    // The + 1 allows the place after the last entry. The copy has the same name and bytes as its
    // source, so the expected files do not change and the content check can stay on.
    asset.entries.insert(asset.entries.begin() + random.Below(static_cast<uint32_t>(asset.entries.size() + 1)), entry);
}

void ZipExtra(FuzzCase& c, Random& random)
{
    // Extra fields a reader must skip or refuse: Zip64 with odd sizes, an
    // unknown tag, a length that runs past the field, the unicode-path tag.
    const std::vector<std::string> extras = {
        std::string("\x01\x00\x10\x00", 4) + std::string(16, '\xff'),
        std::string("\x01\x00\x08\x00", 4) + std::string(8, '\0'),
        std::string("\xfe\xca\x00\x00", 4),
        std::string("\x55\x54\xff\xff\x01", 5),
        std::string("\x75\x70\x06\x00\x01\x00\x00\x00\x00\x2e", 10),
        Noise(random.Next(), 1 + random.Below(64))};
    AssetSpec& asset = c.assets[random.Below(static_cast<uint32_t>(c.assets.size()))];
    ZipEntrySpec& entry = asset.entries[random.Below(static_cast<uint32_t>(asset.entries.size()))];
    const std::string extra = random.Pick(extras);
    // 0 puts the field into the local header, 1 into the central one and 2 into both.
    const uint32_t where = random.Below(3);
    if (where != 1)
        entry.extraLocal = extra;
    if (where != 0)
        entry.extraCentral = extra;
}

void ZipSizes(FuzzCase& c, Random& random)
{
    // Both headers agree on a wrong size: the bytes produced decide.
    const size_t asset = random.Below(static_cast<uint32_t>(c.assets.size()));
    std::string bytes;
    ZipLayout layout;
    if (!AssetLayout(c, asset, bytes, layout))
        return;
    // There is one data range for each entry, so the index also serves in the field names: entry 2
    // with usize changes local2.usize and central2.usize.
    const uint32_t entry = random.Below(static_cast<uint32_t>(layout.data.size()));
    const std::string which = random.Chance(50) ? "usize" : "csize";
    const std::vector<uint32_t> values = {0, 1, 0x7fffffff, 0xffffffff, 100000000};
    const uint32_t value = random.Pick(values);
    std::string encoded;
    // Low byte first: 100000000 is 0x05f5e100 and is stored as 00 e1 f5 05.
    for (int i = 0; i < 4; ++i)
        encoded += static_cast<char>((value >> (8 * i)) & 0xff);
    for (const ::ZipField& field : layout.fields)
        if (field.name == "local" + std::to_string(entry) + "." + which
            || field.name == "central" + std::to_string(entry) + "." + which)
            c.assets[asset].ops.push_back({'s', field.offset, encoded});
}

void ZipName(FuzzCase& c, Random& random)
{
    const std::vector<std::string> names = {
        "../planted.txt", "../../../../../../../../@CDECOYNAME@/planted.txt",
        "..\\..\\..\\..\\..\\..\\..\\..\\@CDECOYNAME@\\planted.txt", "C:\\@CDECOYNAME@\\planted.txt",
        "C:/@CDECOYNAME@/planted.txt", "/@CDECOYNAME@/planted.txt", "\\\\?\\C:\\@CDECOYNAME@\\planted.txt",
        "app/CON", "app/nul.txt", "app/a:stream", "app/x.", "app/ x", "", "/", "app//x", "app/./x",
        "app/" + std::string(300, 'n'), "app/" + Repeat("d/", 200) + "x", "app/\x01", "app/\xff\xfe"};
    AssetSpec& asset = c.assets[random.Below(static_cast<uint32_t>(c.assets.size()))];
    ZipEntrySpec& entry = asset.entries[random.Below(static_cast<uint32_t>(asset.entries.size()))];
    // Changes the name before the archive is built, so its headers carry the new name and length
    // consistently. The content is unchanged.
    entry.name = random.Pick(names);
    c.content = ContentCheck::None;
}

// ---- host properties and the controller -------------------------------------

void SetProperty(FuzzCase& c, const std::string& name, const std::string& value)
{
    // Overwrites a value that is already there, so a name occurs once in the list. The INSTALLDIR
    // given by SeedCase is replaced here, not followed by a second one.
    for (auto& [existing, old] : c.properties)
        if (existing == name) {
            old = value;
            return;
        }
    c.properties.emplace_back(name, value);
}

void RemoveProperty(FuzzCase& c, const std::string& name)
{
    // After an erase the next pair sits at the same index, so i-- makes up for the loop's ++i. At
    // index 0 the unsigned value wraps round and the increment brings it back to 0.
    for (size_t i = 0; i < c.properties.size(); ++i)
        if (c.properties[i].first == name)
            c.properties.erase(c.properties.begin() + i--);
}

void PropInstallDir(FuzzCase& c, Random& random)
{
    // Spellings of the same folder keep the content; the rest may fail.
    const std::vector<std::string> same = {"@INSTALL@\\", "@INSTALL@/", "@INSTALL@\\.", "@INSTALL@\\x\\.."};
    const std::vector<std::string> odd = {
        "", " ", "App", ".\\App", "\\App", "C:", "C:App", "[NoSuchToken]\\App", "@INSTALL@[", "@INSTALL@\\[INSTALLDIR]",
        "@INSTALL@\\" + std::string(300, 'p'), "\\\\?\\@INSTALL@", "\\\\nosuchserver\\share\\App", "@INSTALL@\\con",
        "@INSTALL@:stream", "@INSTALL@\\*"};
    if (random.Chance(30)) {
        // With the property removed, the database's own INSTALLDIR row remains, and it holds the
        // same @INSTALL@. That is why both branches here can keep the content check.
        if (random.Chance(50))
            RemoveProperty(c, "INSTALLDIR");
        else
            SetProperty(c, "INSTALLDIR", random.Pick(same));
    } else {
        SetProperty(c, "INSTALLDIR", random.Pick(odd));
        c.content = ContentCheck::None;
    }
}

void PropEngine(FuzzCase& c, Random& random)
{
    struct Choice {
        std::string name;
        std::vector<std::string> values;
        // True where the value should not alter the installed files. FUZZ_EXTRAS has false because
        // the value 1 fulfils condition 1, step 40 then runs, and extras.txt appears beside the
        // files of the reference.
        bool keepsContent;
    };
    const std::vector<Choice> choices = {
        {"installMode", {"Reinstall", "Uninstall", "install", "UNINSTALL", "", "\xc3\xa9"}, false},
        {"cachePayload", {"1", " ", "0"}, false},
        {"installFromCache", {"1", "2", "-1", " 2", "99999999999999999999", "x"}, false},
        {"patchPayload", {"", "1"}, false},
        {"ProcessorFamily", {"x64", "X64", "x86", "", "arm64"}, true},
        {"installLanguage", {"", "en_US", "\xc3\xa9", std::string(300, 'l'), "[INSTALLDIR]"}, true},
        {"INSTALLDIR_Changed", {"1", ""}, true},
        {"UninstallDBTemplatePath",
         {"@DECOY@\\keep.txt", "@DECOY@", "@WORK@\\missing.db", "@WORK@\\payload\\Install.db", "", "[NoSuchToken]"},
         false},
        {"StartMenuProgramsSubFolder", {"..\\..\\..\\..\\@CDECOYNAME@", "", std::string(300, 's'), "[NoSuchToken]"}, true},
        {"CustomizedPatch", {"1", "", "@DECOY@"}, true},
        {"UninstallSeq", {"-1", "0", "99999", "abc", "1,2,3", "", "2147483648"}, false},
        {"TotalSize", {"0", "-1", "1", "18446744073709551615", "abc", "1e9"}, true},
        {"TEV_PAYLOAD", {"@DECOY@", "", "C:\\"}, true},
        {"ProgramFiles", {"@DECOY@", "", "[ProgramFiles]"}, true},
        {"VeltoCommon", {"@WORK@\\common", "[VeltoCommon]", "[NoSuchToken]", ""}, false},
        {"FUZZ_EXTRAS", {"1"}, false},
        {"FUZZ_A", {"[FUZZ_B]"}, false},
    };
    // The properties are drawn with equal chance, however many values each one lists.
    const Choice& choice = random.Pick(choices);
    const std::string value = random.Pick(choice.values);
    SetProperty(c, choice.name, value);
    // Closes a ring: INSTALLDIR refers to FUZZ_A, that to FUZZ_B, and that back to FUZZ_A.
    // Expanding the tokens until none is left would not end.
    if (choice.name == "FUZZ_A") {
        SetProperty(c, "FUZZ_B", "[FUZZ_A]");
        SetProperty(c, "INSTALLDIR", "@INSTALL@[FUZZ_A]");
    }
    if (!choice.keepsContent)
        c.content = ContentCheck::None;
}

void PropAssetsFolder(FuzzCase& c, Random& random)
{
    // The asset folders belong to the operation: a host cannot hand one in.
    const std::vector<std::string> names = {"TEV_ASSETS", "TEV_ASSETS1", "TEV_ASSETS2"};
    const std::vector<std::string> values = {"@DECOY@", "@CDECOY@"};
    // The std seed's steps copy from [TEV_ASSETS1] and [TEV_ASSETS2], so if the host's value were
    // used, they would look for their files in a decoy folder.
    SetProperty(c, random.Pick(names), random.Pick(values));
    c.content = ContentCheck::None;
}

void PropCode(FuzzCase& c, Random& random)
{
    const std::string code = random.Pick(kOddCodes);
    // Here the odd code comes from the host, while SqlCode puts it into the database. c.code has
    // to follow in both cases.
    SetProperty(c, "veltoCode", code);
    SetCode(c, code);
    c.content = ContentCheck::None;
}

void HostCancel(FuzzCase& c, Random& random)
{
    // Draws 0 to 11. How much is installed by then depends on the moment of the cancel, so the
    // content cannot be compared.
    c.cancelAfter = static_cast<int>(random.Below(12));
    c.content = ContentCheck::None;
}

void ProbeBehaviour(FuzzCase& c, Random& random)
{
    // One list for each of the columns perform, rollback, commit, status and count, in that order.
    const std::vector<std::vector<std::string>> values = {
        {"fail", "throw", "throw-unknown", "ok"}, {"fail", "throw", "ok"}, {"fail", "throw", "ok"},
        {"1", "2", "3", "4", "5", "-1", "99999999999"}, {"0", "2", "-1", "50", "x"}};
    const uint32_t column = random.Below(5);
    MutateStatements(c, [&](std::vector<std::string>& statements) {
        for (std::string& text : statements) {
            Statement statement;
            // Chance stands last, so a number is drawn for Probe rows only. Each of the three rows
            // is changed with 40 percent, which leaves all of them alone in about a fifth of the
            // cases (0.6 * 0.6 * 0.6).
            if (ParseStatement(text, statement) && !statement.create && statement.table == "Probe"
                && random.Chance(40)) {
                // The 2 skips sequenceNum and name: column 0 is perform, column 4 is count. The
                // column is the same for all rows of a case, while the value is drawn for each.
                statement.items[2 + column] = Quote(random.Pick(values[column]));
                text = Render(statement);
            }
        }
    });
    c.content = ContentCheck::None;
}

// The name is what a caller excludes and what a case reports. The weight counts relative to the
// sum over the classes allowed for the case, not as a percentage.
struct MutationClass {
    std::string name;
    Mutation apply;
    uint32_t weight;
    bool probe;  // also applies to the probe seed
};

const std::vector<MutationClass>& Classes()
{
    // GenerateCase walks this list in order, so a new class, a new weight or another order makes
    // the same seed and index give a different case. The list is built once and stays, which lets
    // GenerateCase keep pointers to its items.
    static const std::vector<MutationClass> classes = {
        {"sql-drop-table", SqlDropTable, 3, true},
        {"sql-rename-table", SqlRenameTable, 3, true},
        {"sql-condition-table", SqlConditionTable, 1, false},
        {"sql-rename-column", SqlRenameColumn, 2, true},
        {"sql-drop-column", SqlDropColumn, 3, true},
        {"sql-add-column", SqlAddColumn, 2, true},
        {"sql-null", SqlNull, 4, true},
        {"sql-number", SqlNumber, 4, true},
        {"sql-odd-text", SqlOddText, 5, true},
        {"sql-total-size", SqlTotalSize, 2, false},
        {"sql-condition-chain", SqlConditionChain, 3, false},
        {"sql-library-name", SqlLibraryName, 3, true},
        {"sql-view", SqlView, 2, true},
        {"sql-recursive-view", SqlRecursiveView, 1, false},
        {"sql-code", SqlCode, 3, true},
        {"db-bit-flip", DbBitFlip, 4, true},
        {"db-truncate-header", DbTruncateHeader, 1, true},
        {"db-truncate", DbTruncate, 3, true},
        {"db-header", DbHeader, 3, true},
        {"db-page-header", DbPageHeader, 3, true},
        {"db-condition-page", DbConditionPage, 1, false},
        {"zip-local-header", ZipLocalHeader, 4, false},
        {"zip-central-header", ZipCentralHeader, 4, false},
        {"zip-central-lengths", ZipCentralLengths, 1, false},
        {"zip-end-record", ZipEnd, 2, false},
        {"zip-encryption-flag", ZipEncryptionFlag, 2, false},
        {"zip-data", ZipData, 4, false},
        {"zip-truncate", ZipTruncate, 3, false},
        {"zip-duplicate", ZipDuplicate, 2, false},
        {"zip-extra", ZipExtra, 2, false},
        {"zip-sizes", ZipSizes, 2, false},
        {"zip-name", ZipName, 3, false},
        {"prop-installdir", PropInstallDir, 3, true},
        {"prop-engine", PropEngine, 5, true},
        {"prop-assets-folder", PropAssetsFolder, 1, true},
        {"prop-code", PropCode, 2, true},
        {"host-cancel", HostCancel, 2, true},
        {"probe-behaviour", ProbeBehaviour, 6, true},
    };
    return classes;
}

std::string Text(uint64_t seed, size_t size)
{
    const std::string words = "fuzz payload engine tev install ";
    std::string text;
    Random random(seed);
    while (text.size() < size)
        text += words.substr(random.Below(5) * 6, 6);
    return text.substr(0, size);
}

} // namespace

FuzzCase SeedCase(const std::string& seed)
{
    FuzzCase c;
    c.seed = seed;
    c.properties = {{"INSTALLDIR", "@INSTALL@"}};
    // Any name other than "probe" gets the std payload, though c.seed keeps the name as given.
    if (seed == "probe") {
        c.sql = kProbeSql;
        c.content = ContentCheck::None;
        c.assets = {{"probe.zip", 0, {{"probe.txt", "probe", {}, {}}}, {}}};
        return c;
    }
    // File names and numbers repeat the Assets rows of kStdSql, and the app and docs folders are
    // the sources of its steps, so change both together. The list includes an empty folder and an
    // empty file, which are easily lost in unpacking.
    c.assets = {
        {"app.zip",
         1,
         {{"app/bin/tool.exe", Noise(1, 700), {}, {}},
          {"app/bin/tool.cfg", "mode=fuzz\r\n", {}, {}},
          {"app/lib/notes.txt", Text(2, 2000), {}, {}},
          {"app/logs/", "", {}, {}},
          {"app/empty.txt", "", {}, {}}},
         {}},
        {"docs.zip",
         2,
         {{"docs/readme.txt", "Read me first.\r\n", {}, {}},
          {"docs/license.txt", "Licensed for fuzzing only.\r\n", {}, {}}},
         {}}};
    // Adds up the unpacked sizes: 700 + 11 + 2000 for app.zip and 16 + 28 for docs.zip make 2755.
    size_t total = 0;
    for (const AssetSpec& asset : c.assets)
        for (const ZipEntrySpec& entry : asset.entries)
            total += entry.content.size();
    c.sql = kStdSql;
    // 7 is the length of "@TOTAL@". The marker must be in the SQL, since replace throws when find
    // has not found it.
    c.sql.replace(c.sql.find("@TOTAL@"), 7, std::to_string(total));
    return c;
}

const std::vector<std::string>& MutationClasses()
{
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const MutationClass& mutation : Classes())
            out.push_back(mutation.name);
        return out;
    }();
    return names;
}

FuzzCase GenerateCase(uint64_t seed, uint64_t index, const std::set<std::string>& excluded)
{
    // Every index starts a generator of its own, so one case can be made again without those
    // before it. The multiplier of the index is odd, so under one seed no two indexes share a
    // starting state.
    Random random(seed * 0x100000001b3ull ^ (index + 1) * 0x9e3779b97f4a7c15ull);
    // The first case of a run is the std seed without a change, whatever is excluded.
    if (index == 0)
        return SeedCase("std");
    const bool probe = random.Chance(20);
    FuzzCase c = SeedCase(probe ? "probe" : "std");
    std::vector<const MutationClass*> allowed;
    uint32_t total = 0;
    for (const MutationClass& mutation : Classes()) {
        // The probe seed takes the classes marked for it. The std seed takes all but
        // probe-behaviour, which needs the Probe table.
        if (excluded.count(mutation.name) || (probe && !mutation.probe) || (!probe && mutation.name == "probe-behaviour"))
            continue;
        allowed.push_back(&mutation);
        total += mutation.weight;
    }
    // With every class excluded the seed goes back unchanged; there is no front() to take below.
    if (allowed.empty())
        return c;
    uint32_t pick = random.Below(total);
    const MutationClass* chosen = allowed.front();
    // Weighted choice by subtraction. Without exclusions the std weights sum to 98. A pick of 7
    // loses 3, 3 and 1 for the first three classes, arrives at 0 and falls to sql-rename-column.
    // As the pick starts below the total, the loop always finds a class.
    for (const MutationClass* mutation : allowed) {
        if (pick < mutation->weight) {
            chosen = mutation;
            break;
        }
        pick -= mutation->weight;
    }
    c.mutation = chosen->name;
    chosen->apply(c, random);
    // Put together after the change, because a class may have left a detail in c.what, which then
    // follows in brackets: "seed 5 index 12: zip-data" has none, while the classes that set a ZIP
    // field name the archive and the field.
    c.what = "seed " + std::to_string(seed) + " index " + std::to_string(index) + ": " + chosen->name
        + (c.what.empty() ? "" : " (" + c.what + ")");
    return c;
}

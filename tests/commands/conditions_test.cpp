#include "commands/conditions.h"
#include "common/strings.h"
#include "engine/tev_engine.h"
#include "logging/messages.h"
#include "tev/property.h"

#include "support/formatted.h"
#include "support/recording_log.h"
#include "support/temp_folder.h"
#include "support/test_database.h"

#include <gtest/gtest.h>

#include <cctype>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The names left and right are quoted because they are SQL keywords. The six columns are part of
// what is tested: a row with five or seven is refused as invalid.
const std::string kConditionTable =
    "CREATE TABLE Condition (sequenceNum INTEGER, \"left\" TEXT, operator TEXT, \"right\" TEXT,"
    " next TEXT, logical TEXT);\n";

// GoogleTest accepts only letters, digits and underscores in parameter names, so "equal versions
// ge" becomes equal_versions_ge. Names that differ only in punctuation would collide.
std::string CaseName(const std::string& text)
{
    std::string name;
    for (char c : text)
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

// An engine with its payload database open; the log holds only what the
// evaluation wrote.
class ConditionTest : public testing::Test {
protected:
    // `rows` are SQL value tuples for the Condition table.
    void Load(const std::string& rows)
    {
        // With no rows the INSERT is left out, since one without values would be a syntax error.
        LoadSql(kConditionTable + (rows.empty() ? "" : "INSERT INTO Condition VALUES " + rows + ";"));
    }

    // For tests that need a table of their own shape.
    void LoadSql(const std::string& sql)
    {
        CreateDatabase(folder / L"Install.db", sql);
        ASSERT_EQ(engine.database.Open(folder.Utf8(L"Install.db")), 0);
        // Drops whatever opening the database logged, so that tests can count messages and index
        // them from 0.
        log.messages.clear();
    }

    // Condition numbers in the order the engine evaluated them.
    std::vector<int> Evaluated() const
    {
        // The fixed text in front of the condition number. std::stoi reads the digits after it and
        // stops at the first other character, so a sequence suffix does no harm.
        const std::string prefix = Opening(text::kEvaluatingCondition);
        std::vector<int> numbers;
        for (const LoggedMessage& message : log.messages) {
            if (message.text.rfind(prefix, 0) == 0)
                numbers.push_back(std::stoi(message.text.substr(prefix.size())));
        }
        return numbers;
    }

    // Collects the texts logged under one code and checks on the way that each has level 2.
    std::vector<std::string> Texts(const std::string& code) const
    {
        std::vector<std::string> texts;
        for (const LoggedMessage& message : log.WithCode(code)) {
            EXPECT_EQ(message.level, 2) << message.text;
            texts.push_back(message.text);
        }
        return texts;
    }

    // The order of these members matters. The engine is declared last because it is built from the
    // controller and the log, and so it is destroyed first, before the log and the folder with its
    // open database.
    RecordingController controller;
    RecordingLog log;
    TempFolder folder;
    TEVEngineWin engine{&controller, log, L"C:\\payload", PropertyMap{}, {}};
};

} // namespace

// The match is exact, without trimming or partial matches, and anything unknown gives 0.
TEST(OperatorCode, MapsEachOperatorExactly)
{
    // The last text has three characters, the third a null. A comparison that stops at the null
    // would take it for == and give 1.
    const struct {
        std::wstring text;
        int code;
    } cases[] = {
        {L"==", 1}, {L"!=", 2}, {L"||", 3}, {L"&&", 4}, {L">", 5}, {L">=", 6}, {L"<", 7}, {L"<=", 8},
        {L"", 0}, {L"=", 0}, {L"=>", 0}, {L"<>", 0}, {L" ==", 0}, {L"== ", 0}, {L"&", 0}, {L"AND", 0},
        {std::wstring(L"==\0", 3), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OperatorCode(c.text), c.code) << "\"" << WideToUtf8(c.text) << "\"";
}

// Anything but a digit ends a component, and an empty component counts as 0, so "v1.2" reads as 0,
// 1, 2, 0. Components wrap at 65536: 70000 becomes 70000 - 65536 = 4464. What follows the fourth
// is ignored.
TEST(VersionValue, ReadsFourWrappingComponents)
{
    const struct {
        std::string text;
        VersionValue expected;
    } cases[] = {
        {"10.2", {10, 2, 0, 0}},
        {"8.0.0.0", {8, 0, 0, 0}},
        {"1.2.3.4", {1, 2, 3, 4}},
        {"1.2.3.4.5", {1, 2, 3, 4}},
        {"1-2", {1, 2, 0, 0}},
        {"1..2", {1, 0, 2, 0}},
        {"1.2.", {1, 2, 0, 0}},
        {"", {0, 0, 0, 0}},
        {"abc", {0, 0, 0, 0}},
        {"v1.2", {0, 1, 2, 0}},
        {" 3", {0, 3, 0, 0}},
        {"65535", {65535, 0, 0, 0}},
        {"65536", {0, 0, 0, 0}},
        {"65537.70000", {1, 4464, 0, 0}},
        {"007.010", {7, 10, 0, 0}},
        // Each byte of a UTF-8 sequence ends a component of its own.
        {"1\xC3\xA9" "2", {1, 0, 2, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReadVersionValue(c.text), c.expected) << "\"" << c.text << "\"";
}

// One comparison of two operands, evaluated as a single row without a next condition.
struct ComparisonCase {
    const char* name;
    std::string left;
    std::string op;
    std::string right;
    bool expected;
    // Set on the engine before the evaluation, for operands with tokens in brackets. The default
    // lets a case without properties leave it out.
    PropertyMap properties = {};
};

void PrintTo(const ComparisonCase& c, std::ostream* out)
{
    *out << c.left << " " << c.op << " " << c.right;
}

class ConditionComparison : public ConditionTest, public testing::WithParamInterface<ComparisonCase> {};

TEST_P(ConditionComparison, Compares)
{
    const ComparisonCase& c = GetParam();
    // The operands are pasted into the SQL without escaping, so a case must not contain a single
    // quote.
    Load("(1, '" + c.left + "', '" + c.op + "', '" + c.right + "', 0, '')");
    // Tokens are expanded during the evaluation, so the properties need to be set before it but
    // not before loading.
    for (const auto& [name, value] : c.properties)
        engine.properties.SetProperty(name, value);

    EXPECT_EQ(engine.EvaluateCondition(1), c.expected);
    // A row with an unusable operator also answers true. Without this check, such a row could pass
    // for a comparison that holds.
    EXPECT_EQ(log.CountCode("DS006"), 0) << log.Dump();
}

INSTANTIATE_TEST_SUITE_P(Cases, ConditionComparison, testing::Values(
    ComparisonCase{"equal versions ge", "8.0", ">=", "8.0.0.0", true},
    ComparisonCase{"equal versions le", "8.0", "<=", "8.0.0.0", true},
    ComparisonCase{"equal versions gt", "8.0", ">", "8.0.0.0", false},
    ComparisonCase{"equal versions lt", "8.0", "<", "8.0.0.0", false},
    ComparisonCase{"numeric not textual", "10.1", ">", "9.99", true},
    ComparisonCase{"later component numeric", "1.10", ">", "1.9", true},
    ComparisonCase{"first component most significant", "2", ">", "1.99.99.99", true},
    ComparisonCase{"last component decides", "1.2.3.4", "<", "1.2.3.5", true},
    ComparisonCase{"fifth component ignored", "1.2.3.4.9", ">", "1.2.3.4", false},
    ComparisonCase{"letters read as zero", "abc", "<", "1", true},
    ComparisonCase{"wrapped component", "65536", "<", "1", true},
    ComparisonCase{"wrapped equals zero", "65536.1", "<=", "0.1", true},
    ComparisonCase{"dash separates", "1-2", ">=", "1.2", true},
    ComparisonCase{"dash separates le", "1-2", "<=", "1.2", true},
    ComparisonCase{"read as UTF-8", "1\xC3\xA9" "2", "<", "1.1", true},
    ComparisonCase{"version operand expanded", "[A]", ">", "9.5", true, {{L"A", L"10"}}},
    ComparisonCase{"equal text", "Yes", "==", "Yes", true},
    ComparisonCase{"equal is case sensitive", "Yes", "==", "yes", false},
    ComparisonCase{"equal compares text not versions", "8.0", "==", "8.0.0.0", false},
    ComparisonCase{"equal empty", "", "==", "", true},
    ComparisonCase{"not equal case", "Yes", "!=", "yes", true},
    ComparisonCase{"not equal same", "Yes", "!=", "Yes", false},
    ComparisonCase{"left expanded", "[A]", "==", "Yes", true, {{L"A", L"Yes"}}},
    ComparisonCase{"right expanded", "Yes", "!=", "[A]", true, {{L"A", L"No"}}},
    ComparisonCase{"both expanded", "[A]\\x", "==", "[B]\\x", true, {{L"A", L"C:\\App"}, {L"B", L"C:\\App"}}},
    ComparisonCase{"unknown token stays", "[Missing]", "==", "[Missing]", true},
    ComparisonCase{"absent and empty property alike", "[Missing]", "!=", "", true}),
    [](const testing::TestParamInfo<ComparisonCase>& info) { return CaseName(info.param.name); });

TEST_F(ConditionTest, NumberZeroIsTrueWithoutReadingOrLogging)
{
    // Row 0 exists and its comparison is false, so the answer true shows that the row is not read.
    Load("(0, 'a', '==', 'b', 0, '')");
    EXPECT_TRUE(engine.EvaluateCondition(0));
    EXPECT_TRUE(log.messages.empty()) << log.Dump();
}

TEST_F(ConditionTest, LogsEvaluationAndOutcomeWithTheStepsSequence)
{
    Load("(4, 'a', '==', 'a', 0, ''), (5, 'a', '==', 'b', 0, '')");
    // The sequence number set here is appended to each message as (Seq 12).
    engine.logFilter.SetSequence(12);

    EXPECT_TRUE(engine.EvaluateCondition(4));
    EXPECT_FALSE(engine.EvaluateCondition(5));

    // Two messages for each evaluation, one before and one with the outcome. The assertion guards
    // the indexing below.
    ASSERT_EQ(log.messages.size(), 4u) << log.Dump();
    EXPECT_EQ(log.messages[0].text, Formatted(text::kEvaluatingCondition, 4) + "(Seq 12)");
    EXPECT_EQ(log.messages[1].text, Formatted(text::kConditionResult, "passed") + "(Seq 12)");
    EXPECT_EQ(log.messages[2].text, Formatted(text::kEvaluatingCondition, 5) + "(Seq 12)");
    EXPECT_EQ(log.messages[3].text, Formatted(text::kConditionResult, "failed") + "(Seq 12)");
    for (const LoggedMessage& message : log.messages)
        EXPECT_EQ(message.level, 4);
}

// A chain of linked rows, always entered at condition 1, with its answer and the path taken to it.
struct ChainCase {
    const char* name;
    std::string rows;
    bool expected;
    // Holds the numbers looked up, in order. A number whose row is missing is included, because
    // the evaluation is logged before the row turns out to be absent.
    std::vector<int> evaluated;
    // Number of DS006 messages: 1 for a missing row, 2 for a bad operator, which is first named
    // and then followed by the list of valid ones.
    int ds006 = 0;
};

void PrintTo(const ChainCase& c, std::ostream* out)
{
    *out << c.name;
}

class ConditionChain : public ConditionTest, public testing::WithParamInterface<ChainCase> {};

// There is no precedence. False before && or true before || ends the whole chain, otherwise the
// next row's result replaces the current one. With true && false || true, row 1 leads to 2, row 2
// to 3, and 3 answers. With false && true || true, row 1 already answers false.
TEST_P(ConditionChain, EvaluatesLeftToRightWithShortCircuit)
{
    Load(GetParam().rows);
    EXPECT_EQ(engine.EvaluateCondition(1), GetParam().expected);
    // The path is checked besides the answer, since a chain can give the right answer and still
    // evaluate rows that it should have skipped.
    EXPECT_EQ(Evaluated(), GetParam().evaluated) << log.Dump();
    EXPECT_EQ(log.CountCode("DS006"), GetParam().ds006) << log.Dump();
}

// 'a' == 'a' is true, 'a' == 'b' false.
INSTANTIATE_TEST_SUITE_P(Cases, ConditionChain, testing::Values(
    ChainCase{"or ends on true",
        "(1, 'a', '==', 'a', 2, '||'), (2, 'a', '==', 'b', 0, '')", true, {1}},
    ChainCase{"or goes on after false",
        "(1, 'a', '==', 'b', 2, '||'), (2, 'a', '==', 'a', 0, '')", true, {1, 2}},
    ChainCase{"or of two false",
        "(1, 'a', '==', 'b', 2, '||'), (2, 'a', '==', 'b', 0, '')", false, {1, 2}},
    ChainCase{"and ends on false",
        "(1, 'a', '==', 'b', 2, '&&'), (2, 'a', '==', 'a', 3, '||'), (3, 'a', '==', 'a', 0, '')", false, {1}},
    ChainCase{"and then or answers the third",
        "(1, 'a', '==', 'a', 2, '&&'), (2, 'a', '==', 'b', 3, '||'), (3, 'a', '==', 'a', 0, '')", true, {1, 2, 3}},
    ChainCase{"and then or answers the third when false",
        "(1, 'a', '==', 'a', 2, '&&'), (2, 'a', '==', 'b', 3, '||'), (3, 'a', '==', 'b', 0, '')", false, {1, 2, 3}},
    ChainCase{"and then or ends on second true",
        "(1, 'a', '==', 'a', 2, '&&'), (2, 'a', '==', 'a', 3, '||'), (3, 'a', '==', 'b', 0, '')", true, {1, 2}},
    ChainCase{"next need not follow in order",
        "(1, 'a', '==', 'a', 9, '&&'), (2, 'a', '==', 'a', 0, ''), (9, 'a', '==', 'b', 0, '')", false, {1, 9}},
    ChainCase{"empty next ends without reading logical",
        "(1, 'a', '==', 'b', '', 'junk'), (2, 'a', '==', 'a', 0, '')", false, {1}},
    ChainCase{"null next ends",
        "(1, 'a', '==', 'b', NULL, '||'), (2, 'a', '==', 'a', 0, '')", false, {1}},
    ChainCase{"next not a number ends",
        "(1, 'a', '==', 'b', 'x2', '||'), (2, 'a', '==', 'a', 0, '')", false, {1}},
    ChainCase{"next read up to the first non digit",
        "(1, 'a', '==', 'b', ' 2x', '||'), (2, 'a', '==', 'a', 0, '')", true, {1, 2}},
    ChainCase{"missing next row keeps false",
        "(1, 'a', '==', 'b', 7, '||')", false, {1, 7}, 1},
    ChainCase{"missing next row keeps true",
        "(1, 'a', '==', 'a', 7, '&&')", true, {1, 7}, 1},
    ChainCase{"bad operator after false keeps false",
        "(1, 'a', '==', 'b', 2, '||'), (2, 'a', '=', 'a', 0, '')", false, {1, 2}, 2},
    ChainCase{"bad logical answers own false",
        "(1, 'a', '==', 'b', 2, 'and'), (2, 'a', '==', 'a', 0, '')", false, {1}, 2},
    ChainCase{"bad logical answers own true",
        "(1, 'a', '==', 'a', 2, ''), (2, 'a', '==', 'b', 0, '')", true, {1}, 2}),
    [](const testing::TestParamInfo<ChainCase>& info) { return CaseName(info.param.name); });

// A first row that cannot be compared leaves the initial result, true, in place. In a chain after
// a false row the same fault keeps false.
TEST_F(ConditionTest, BadComparisonOperatorKeepsTheStepRunning)
{
    Load("(1, 'a', '=', 'b', 0, '')");
    EXPECT_TRUE(engine.EvaluateCondition(1));
    EXPECT_EQ(Texts("DS006"), (std::vector<std::string>{
        "DS006: " + WideToUtf8(text::kConditionOperatorInvalidPrefix) + "=",
        std::string("DS006: ") + text::kConditionOperators,
    }));
}

TEST_F(ConditionTest, BadLogicalOperatorIsNamed)
{
    // The comparison itself is sound and false. With an unknown logical operator the chain ends on
    // that result, so row 2, which would be true, is not reached.
    Load("(1, 'a', '==', 'b', 2, 'and'), (2, 'a', '==', 'a', 0, '')");
    EXPECT_FALSE(engine.EvaluateCondition(1));
    EXPECT_EQ(Texts("DS006"), (std::vector<std::string>{
        "DS006: " + WideToUtf8(text::kLogicalOperatorInvalidPrefix) + "and",
        std::string("DS006: ") + text::kLogicalOperators,
    }));
}

TEST_F(ConditionTest, MissingRowKeepsTheStepRunning)
{
    // The table has a row 1 but no row 3, so the query succeeds and finds nothing.
    Load("(1, 'a', '==', 'b', 0, '')");
    EXPECT_TRUE(engine.EvaluateCondition(3));
    EXPECT_EQ(Texts("DS006"), std::vector<std::string>{std::string("DS006: ") + text::kConditionRowInvalid});
}

// Too few columns, too many, and a query that fails are all treated like a missing row: the answer
// is true and DS006 is logged once.
TEST_F(ConditionTest, RowWithAnotherColumnCountIsInvalid)
{
    const struct {
        std::wstring file;
        std::string sql;
    } cases[] = {
        {L"five.db",
         "CREATE TABLE Condition (sequenceNum, \"left\", operator, \"right\", next);"
         "INSERT INTO Condition VALUES (1, 'a', '==', 'b', 0);"},
        {L"seven.db",
         "CREATE TABLE Condition (sequenceNum, \"left\", operator, \"right\", next, logical, extra);"
         "INSERT INTO Condition VALUES (1, 'a', '==', 'b', 0, '', '');"},
        // The query itself fails; the database handler reports that under its own code.
        {L"no_table.db", "CREATE TABLE Other (x);"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(WideToUtf8(c.file));
        // The same engine serves all cases, so the previous database is closed before the next is
        // opened.
        engine.database.Close();
        CreateDatabase(folder / c.file, c.sql);
        ASSERT_EQ(engine.database.Open(folder.Utf8(c.file)), 0);
        log.messages.clear();

        EXPECT_TRUE(engine.EvaluateCondition(1));
        EXPECT_EQ(Texts("DS006"), std::vector<std::string>{std::string("DS006: ") + text::kConditionRowInvalid})
            << log.Dump();
        // True is returned here without any comparison, so the log must not say that the condition
        // passed.
        EXPECT_FALSE(log.Contains(Formatted(text::kConditionResult, "passed"))) << log.Dump();
    }
}

// A Condition table that the query by condition number cannot read is a
// damaged payload, refused before any step; no table means no conditions.
TEST_F(ConditionTest, ATableThatCannotBeQueriedByNumberIsDamaged)
{
    const struct {
        std::wstring file;
        std::string sql;
        bool readable;
    } cases[] = {
        {L"none.db", "CREATE TABLE Other (x);", true},
        {L"sound.db", kConditionTable, true},
        {L"letter_case.db", "CREATE TABLE condition (SEQUENCENUM, a, b, c, d, e);", true},
        {L"renamed.db", "CREATE TABLE Condition (\"renamed 9\" INTEGER, a, b, c, d, e);", false},
        {L"dropped.db", "CREATE TABLE Condition (a, b, c, d, e);", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(WideToUtf8(c.file));
        engine.database.Close();
        CreateDatabase(folder / c.file, c.sql);
        ASSERT_EQ(engine.database.Open(folder.Utf8(c.file)), 0);
        log.messages.clear();

        EXPECT_EQ(ConditionTableReadable(engine.database, log, c.file), c.readable);
        const std::vector<LoggedMessage> damaged = log.WithCode("DB011");
        if (c.readable) {
            EXPECT_TRUE(damaged.empty()) << log.Dump();
        } else {
            ASSERT_EQ(damaged.size(), 1u) << log.Dump();
            EXPECT_EQ(damaged[0].level, 1);
            EXPECT_EQ(damaged[0].text,
                      "DB011: " + Formatted(text::kDatabaseDamaged, c.file.c_str(), 1, text::kConditionColumnMissing));
        }
    }
}

TEST_F(ConditionTest, OnlyTheFirstRowOfANumberIsEvaluated)
{
    // The first row is false and the second true, so the answer shows which one was used.
    Load("(1, 'a', '==', 'b', 0, ''), (1, 'a', '==', 'a', 0, '')");
    EXPECT_FALSE(engine.EvaluateCondition(1));
    EXPECT_EQ(Evaluated(), std::vector<int>{1});
    EXPECT_EQ(log.CountCode("DS006"), 0) << log.Dump();
    EXPECT_FALSE(log.Contains(Formatted(text::kConditionResult, "passed"))) << log.Dump();
}

TEST_F(ConditionTest, UndeterminedFolderInAnOperandThrows)
{
    // Covers both kinds of comparison and both sides: text with the token on the left, version
    // with the token on the right.
    Load("(1, '[ProgramFiles]\\x', '==', 'a', 0, ''), (2, 'a', '>=', '[ProgramFiles]', 0, '')");
    // Expanding a property with this value throws, and EvaluateCondition lets the exception
    // through, so no answer is made from a folder that is not known.
    engine.properties.SetProperty(L"ProgramFiles", kUndeterminedFolder);
    EXPECT_THROW(engine.EvaluateCondition(1), std::runtime_error);
    EXPECT_THROW(engine.EvaluateCondition(2), std::runtime_error);
}

// A chain whose next column leads back to a condition already evaluated.
struct LoopCase {
    const char* name;
    std::string rows;
    bool expected;
    std::vector<int> evaluated;
    // The condition the loop returns to, not the one it returns from: for 1, 2, 3 and back to 2 it
    // is 2.
    int loopsBackTo;
};

void PrintTo(const LoopCase& c, std::ostream* out)
{
    *out << c.name;
}

class ConditionLoop : public ConditionTest, public testing::WithParamInterface<LoopCase> {};

// A repeated number ends the chain before it is evaluated again, so each condition appears once in
// the path and the last result stands.
TEST_P(ConditionLoop, EndsWithTheResultSoFar)
{
    Load(GetParam().rows);
    EXPECT_EQ(engine.EvaluateCondition(1), GetParam().expected);
    EXPECT_EQ(Evaluated(), GetParam().evaluated) << log.Dump();
    const std::vector<LoggedMessage> loops = log.WithCode("DS006");
    // One message only, which also guards the access to the first element below.
    ASSERT_EQ(loops.size(), 1u) << log.Dump();
    EXPECT_EQ(loops[0].level, 2);
    EXPECT_EQ(loops[0].text, "DS006: " + Formatted(text::kConditionLoops, GetParam().loopsBackTo)) << loops[0].text;

    // Nothing is remembered between evaluations: the same chain again is no loop sooner.
    log.messages.clear();
    EXPECT_EQ(engine.EvaluateCondition(1), GetParam().expected);
    EXPECT_EQ(Evaluated(), GetParam().evaluated) << log.Dump();
}

// Each operator is chosen so that the chain goes on: && after true, || after false. Without loop
// detection none of these would end.
INSTANTIATE_TEST_SUITE_P(Cases, ConditionLoop, testing::Values(
    LoopCase{"to itself", "(1, 'a', '==', 'a', 1, '&&')", true, {1}, 1},
    LoopCase{"back to the start", "(1, 'a', '==', 'a', 2, '&&'), (2, 'a', '==', 'a', 1, '&&')", true, {1, 2}, 1},
    LoopCase{"back to the middle",
        "(1, 'a', '==', 'a', 2, '&&'), (2, 'a', '==', 'a', 3, '&&'), (3, 'a', '==', 'a', 2, '&&')",
        true, {1, 2, 3}, 2},
    LoopCase{"through false conditions", "(1, 'a', '==', 'b', 2, '||'), (2, 'a', '==', 'b', 1, '||')",
        false, {1, 2}, 1}),
    [](const testing::TestParamInfo<LoopCase>& info) { return CaseName(info.param.name); });

#include "uninstall/uninstall_database.h"
#include "database/sqlite_text.h"
#include "uninstall/value_list.h"

#include <gtest/gtest.h>

TEST(AppendQuotedValue, QuotesDoublesAndSeparates)
{
    std::string values;
    AppendQuotedValue(values, "C:\\a");
    AppendQuotedValue(values, "it's");
    AppendQuotedValue(values, "");
    EXPECT_EQ(values, "'C:\\a','it''s',''");
}

TEST(AppendQuotedValue, UnitsOfUtf16BecomeUtf8)
{
    std::string values;
    AppendQuotedValue(values, std::wstring(L"C:\\it's"));
    // In UTF-8 these letters take two bytes each and the emoji four. Where wchar_t is 16 bits the
    // emoji is a surrogate pair, which must come out as one character and not as two halves.
    AppendQuotedValue(values, std::wstring(L"\u043a'\u00e9\U0001F600"));
    AppendQuotedValue(values, std::wstring());
    AppendQuotedValue(values, std::wstring(L"a\0b", 3));
    // The literals take 10, 12, 2 and 5 bytes and the commas 3, which makes 32. Without that
    // length the expected string would stop at the embedded zero.
    EXPECT_EQ(values, std::string("'C:\\it''s','\xd0\xba''\xc3\xa9\xf0\x9f\x98\x80','','a\0b'", 32));
}

TEST(AppendQuotedValue, ALoneSurrogateComesBackFromTheDatabaseAsItWent)
{
    const std::wstring text = std::wstring(L"%PATH%;C:\\bin") + wchar_t(0xDC01) + L"x";
    std::string values;
    AppendQuotedValue(values, text);
    std::vector<ListedValue> listed;
    ASSERT_TRUE(ReadPlainValueList(values, listed)) << values;

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, ("CREATE TABLE t (v TEXT); INSERT INTO t VALUES (" + values + ");").c_str(), nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_stmt* row = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT v FROM t", -1, &row, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(row), SQLITE_ROW);
    EXPECT_EQ(ColumnWide(row, 0), text);
    sqlite3_finalize(row);
    sqlite3_close(db);
}

TEST(EncodeBase64, MatchesTheStandardAlphabetAndPadding)
{
    // Input lengths of one to six bytes go through each padding form twice; the last two rows
    // reach the "/" character and a leading zero byte.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"}, {std::string("\0>", 2), "AD4="}};
    for (const auto& [bytes, expected] : cases) {
        // Starting from "x" shows that the output is appended and earlier content survives.
        std::string out = "x";
        EncodeBase64(bytes, out);
        EXPECT_EQ(out, "x" + expected) << bytes;
    }
}

namespace {

using Queries = std::list<UninstallDBQuery>;

struct SplitCase {
    const char* name;
    Queries input;
    Queries expected;
};

// GoogleTest finds this by argument lookup and prints the case name instead of the raw bytes of
// the struct.
void PrintTo(const SplitCase& c, std::ostream* out)
{
    *out << c.name;
}

class SplitConditionQueriesTest : public testing::TestWithParam<SplitCase> {};

} // namespace

TEST_P(SplitConditionQueriesTest, MakesOneQuotedRecordPerSubCondition)
{
    // The split edits its argument, and GetParam() is const, so it works on a copy.
    Queries queries = GetParam().input;
    SplitConditionQueries(queries);
    // This has to be an ASSERT: the loop below advances the expected iterator without an end
    // check.
    ASSERT_EQ(queries.size(), GetParam().expected.size());
    auto expected = GetParam().expected.begin();
    for (const UninstallDBQuery& query : queries) {
        EXPECT_EQ(query.table, expected->table);
        EXPECT_EQ(query.values, expected->values);
        ++expected;
    }
}

// In "a==b&&c!=d" the first record carries the operator that follows it, "&&", and the last one
// carries ''. A piece without == or != yields two values instead of four.
INSTANTIATE_TEST_SUITE_P(Cases, SplitConditionQueriesTest, testing::Values(
    SplitCase{"two_sub_conditions",
        {{"Condition", "a==b&&c!=d"}, {"Probe", "'x'"}},
        {{"Condition", "'a','==','b','&&'"}, {"Condition", "'c','!=','d',''"}, {"Probe", "'x'"}}},
    SplitCase{"single_condition", {{"Condition", "[X]==1"}}, {{"Condition", "'[X]','==','1',''"}}},
    SplitCase{"quotes_doubled", {{"Condition", "it's==b||c==d"}},
        {{"Condition", "'it''s','==','b','||'"}, {"Condition", "'c','==','d',''"}}},
    SplitCase{"trailing_operator_leaves_an_empty_piece", {{"Condition", "a==b&&"}},
        {{"Condition", "'a','==','b','&&'"}, {"Condition", "'',''"}}},
    SplitCase{"version_operator_stays_in_the_operand", {{"Condition", "a>=b"}}, {{"Condition", "'a>=b',''"}}},
    SplitCase{"empty_condition_unchanged", {{"Condition", ""}}, {{"Condition", ""}}},
    SplitCase{"other_tables_and_case_untouched", {{"condition", "a==b"}, {"Probe", "a==b"}},
        {{"condition", "a==b"}, {"Probe", "a==b"}}},
    SplitCase{"each_condition_record", {{"Condition", "a==b"}, {"Probe", "'1'"}, {"Condition", "c!=d"}, {"Probe", "'2'"}},
        {{"Condition", "'a','==','b',''"}, {"Probe", "'1'"}, {"Condition", "'c','!=','d',''"}, {"Probe", "'2'"}}}),
    [](const testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

namespace {

// A value as the cases write it: 'text', an integer, or NULL.
std::string Shown(const ListedValue& value)
{
    switch (value.kind) {
    case ListedValue::Text:
        // Quotes are not doubled again, so the literal 'x''''y' is shown as 'x''y'.
        return "'" + value.text + "'";
    case ListedValue::Integer:
        return std::to_string(value.integer);
    case ListedValue::Null:
        break;
    }
    return "NULL";
}

} // namespace

TEST(ReadPlainValueList, ReadsLiteralsAndRefusesEverythingElse)
{
    struct Case {
        std::string list;
        bool plain;
        std::vector<std::string> values;
    };
    // Integers are compared after conversion, so 007 is expected as 7. Eighteen digits are
    // accepted and nineteen refused, even where the number would still fit in 64 bits.
    const Case cases[] = {
        {"'C:\\a'", true, {"'C:\\a'"}},
        {"'it''s','','x''''y'", true, {"'it's'", "''", "'x''y'"}},
        {" 'a' ,\t-5 ,\n007\r,\fNULL ", true, {"'a'", "-5", "7", "NULL"}},
        {"null,Null,'\xd0\xba'", true, {"NULL", "NULL", "'\xd0\xba'"}},
        {"'a,b','c'", true, {"'a,b'", "'c'"}},
        {"123456789012345678", true, {"123456789012345678"}},
        // Literals whose meaning a bound value would not keep, or no literals at all.
        {"1234567890123456789", false, {}},
        {"1.5", false, {}},
        {"1e3", false, {}},
        {"0x10", false, {}},
        {"X'41'", false, {}},
        {"- 5", false, {}},
        {"+5", false, {}},
        {"--5", false, {}},
        {"'a'||'b'", false, {}},
        {"'a' 'b'", false, {}},
        {"'a'x", false, {}},
        {"NULLX", false, {}},
        {"(SELECT 1)", false, {}},
        {"'a'/*c*/", false, {}},
        {"'open", false, {}},
        {std::string("'a\0b'", 5), false, {}},
        {"", false, {}},
        {"'a',", false, {}},
        {",'a'", false, {}},
    };
    for (const Case& c : cases) {
        std::vector<ListedValue> values;
        ASSERT_EQ(ReadPlainValueList(c.list, values), c.plain) << c.list;
        if (!c.plain)
            continue;
        std::vector<std::string> shown;
        for (const ListedValue& value : values)
            shown.push_back(Shown(value));
        EXPECT_EQ(shown, c.values) << c.list;
    }
}

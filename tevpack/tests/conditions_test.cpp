/*
 * Runs condition texts through CompileCondition and checks the chain, the error and the names that
 * come back. One table pairs an expression with the chain it must become, both as raw rows and as
 * DescribeChain words it. Another pairs a faulty expression with the offset and the beginning of
 * its message. The last tests nest texts below and far beyond the bound, and read the compared
 * names with their offsets.
 */
#include "conditions.h"

#include <gtest/gtest.h>

namespace {

using tevpack::CompileCondition;
using tevpack::DescribeChain;

// Joins sit between terms, so the last term has none after it: two terms and one join give [A] ==
// 1 && [B] >= 10.0. No brackets are printed, so the grouping shows only in the order of the rows.
std::string Rows(const tevpack::ConditionChain& chain)
{
    std::string text;
    for (size_t i = 0; i < chain.terms.size(); ++i) {
        text += chain.terms[i].left + " " + chain.terms[i].op + " " + chain.terms[i].right;
        if (i < chain.joins.size())
            text += " " + chain.joins[i] + " ";
    }
    return text;
}

// Order carries the grouping. A && B || C put straight into a table would be read as A && (B ||
// C), so C has to go first: C || A && B is read as C || (A && B).
struct ChainCase {
    const char* expression;
    const char* rows;         // the terms and joins in table order
    const char* description;  // as inspect shows it
};

// The engine reads t1 j1 t2 j2 t3 as t1 j1 (t2 j2 t3): each case's rows must
// mean what the expression means with the usual precedence.
const ChainCase kChains[] = {
    {"A == \"1\"", "[A] == 1", "A == \"1\""},
    {"A == '1' && B >= \"10.0\"", "[A] == 1 && [B] >= 10.0", "A == \"1\" && B >= \"10.0\""},
    {"A == \"1\" && B == \"2\" || C == \"3\"", "[C] == 3 || [A] == 1 && [B] == 2",
     "C == \"3\" || (A == \"1\" && B == \"2\")"},
    {"(A == \"1\" || B == \"2\") && C == \"3\"", "[C] == 3 && [A] == 1 || [B] == 2",
     "C == \"3\" && (A == \"1\" || B == \"2\")"},
    {"A == \"1\" && (B == \"2\" || (C == \"3\" && D == \"4\"))", "[A] == 1 && [B] == 2 || [C] == 3 && [D] == 4",
     "A == \"1\" && (B == \"2\" || (C == \"3\" && D == \"4\"))"},
    {"!(A == \"1\" || B < \"2\")", "[A] != 1 && [B] >= 2", "A != \"1\" && B >= \"2\""},
    {"!!(A > \"1\")", "[A] > 1", "A > \"1\""},
    {"!(A <= \"1\") && !(B != \"x\")", "[A] > 1 && [B] == x", "A > \"1\" && B == \"x\""},
    {"\"[INSTALLDIR]\\sub\" == 'C:\\x'", "[INSTALLDIR]\\sub == C:\\x", "\"[INSTALLDIR]\\sub\" == \"C:\\x\""},
    {"Version.Major == 'say \"hi\"'", "[Version.Major] == say \"hi\"", "Version.Major == 'say \"hi\"'"},
};

TEST(ConditionTest, CompilesToChainsThatKeepTheMeaning)
{
    for (const ChainCase& c : kChains) {
        const auto compiled = CompileCondition(c.expression);
        ASSERT_TRUE(compiled.ok) << c.expression << ": " << compiled.error;
        EXPECT_EQ(Rows(compiled.chain), c.rows) << c.expression;
        EXPECT_EQ(DescribeChain(compiled.chain), c.description) << c.expression;
    }
}

struct ErrorCase {
    const char* expression;
    // Counted from 0. A bracket that is never closed gives its own place, 0, while a text that
    // ends after && gives its length, 11.
    size_t offset;
    const char* message;  // beginning
};

const ErrorCase kErrors[] = {
    {"", 0, "expected a comparison"},
    {"A = \"1\"", 2, "a single = is no comparison"},
    {"A == 1", 5, "write a number as a quoted text"},
    {"A == \"1", 5, "this text has no closing \""},
    {"A == \"1\" &&", 11, "expected a property name"},
    {"(A == \"1\"", 0, "expected ) to close"},
    {"A == \"1\" B == \"2\"", 9, "expected && or ||"},
    {"A ~ \"1\"", 2, "expected a comparison operator"},
    {"(A == \"1\" || B == \"2\") && (C == \"3\" || D == \"4\")", 26, "a condition can hold only one bracketed group"},
};

TEST(ConditionTest, RefusesWithTheOffsetOfTheFault)
{
    for (const ErrorCase& c : kErrors) {
        const auto compiled = CompileCondition(c.expression);
        ASSERT_FALSE(compiled.ok) << c.expression;
        EXPECT_EQ(compiled.errorOffset, c.offset) << c.expression << ": " << compiled.error;
        // rfind with position 0 can match only at the start, so the message must begin with the
        // expected words and may go on freely.
        EXPECT_EQ(compiled.error.rfind(c.message, 0), 0u) << c.expression << ": " << compiled.error;
    }
}

// Brackets and negations nested without end once ended tevpack for want
// of stack.
TEST(ConditionTest, RefusesNestingDeeperThanTheBound)
{
    for (const std::string& open : {std::string("("), std::string("!")}) {
        std::string deep;
        for (int i = 0; i < 10000; ++i)
            deep += open;
        deep += "A == \"1\"";
        if (open == "(")
            deep += std::string(10000, ')');
        const auto compiled = CompileCondition(deep);
        ASSERT_FALSE(compiled.ok);
        // The openers at offsets 0 to 99 are within the bound, so the one at offset 100 is the
        // first to be refused.
        EXPECT_EQ(compiled.errorOffset, 100u) << compiled.error;
        EXPECT_EQ(compiled.error.rfind("the condition nests more than 100", 0), 0u) << compiled.error;
    }
    std::string fits;
    for (int i = 0; i < 50; ++i)
        fits += "(";
    EXPECT_TRUE(CompileCondition(fits + "A == \"1\"" + std::string(50, ')')).ok);
}

TEST(ConditionTest, ReportsTheNamesItCompares)
{
    const auto compiled = CompileCondition("A == \"1\" || Bee != C");
    ASSERT_TRUE(compiled.ok);
    ASSERT_EQ(compiled.names.size(), 3u);
    EXPECT_EQ(compiled.names[1].name, "Bee");
    // The quoted 1 is no name. Bee starts after the twelve characters before it, and an unquoted
    // right side such as C counts as a name too.
    EXPECT_EQ(compiled.names[1].offset, 12u);
    EXPECT_EQ(compiled.names[2].name, "C");
}

} // namespace

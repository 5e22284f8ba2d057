/*
 * Checks how bracketed names in a text are replaced by property values. A table of cases runs
 * through both ExpandTokens, which returns the result, and ExpandTokensInPlace, which changes its
 * argument, and expects the same text from each. The separate tests cover the two ways expansion
 * raises a runtime error, an undetermined folder and a text grown past the length bound, and what
 * the text holds afterwards.
 */
#include "tev/property.h"

#include "logging/messages.h"

#include <gtest/gtest.h>

#include <cctype>
#include <stdexcept>

namespace {

std::wstring Repeat(const std::wstring& text, int times)
{
    std::wstring result;
    for (int i = 0; i < times; ++i)
        result += text;
    return result;
}

struct ExpansionCase {
    const char* name;
    PropertyMap properties;
    std::wstring text;
    std::wstring expected;
};

void PrintTo(const ExpansionCase& c, std::ostream* out)
{
    *out << c.name;
}

// Test names may hold only letters, digits and underscores, so "two tokens" becomes "two_tokens".
// They must also be unique: two case names that differ only in punctuation would collide. The cast
// keeps negative char values away from isalnum, which is undefined for them.
std::string CaseName(const std::string& text)
{
    std::string name;
    for (char c : text)
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

class ExpansionTest : public testing::TestWithParam<ExpansionCase> {};

} // namespace

TEST_P(ExpansionTest, Expands)
{
    TEVProperty store(GetParam().properties);
    EXPECT_EQ(store.ExpandTokens(GetParam().text), GetParam().expected);
    std::wstring inPlace = GetParam().text;
    store.ExpandTokensInPlace(inPlace);
    EXPECT_EQ(inPlace, GetParam().expected);
}

// The pass limit explains the long cases. With A = "x[A]" each pass adds one x and leaves the
// token, so 32 passes give 32 x's and a remaining [A]. An unknown token uses up a pass too: 31 of
// them leave one for [INSTALLDIR], 32 leave none. In "[[A]]" the inner token gives way first,
// leaving [B], which then resolves to target.
INSTANTIATE_TEST_SUITE_P(Cases, ExpansionTest, testing::Values(
    ExpansionCase{"two tokens",
        {{L"INSTALLDIR", L"C:\\App"}, {L"veltoCode", L"X1"}},
        L"[INSTALLDIR]\\Velto\\VeltoPatchFiles\\[veltoCode]\\", L"C:\\App\\Velto\\VeltoPatchFiles\\X1\\"},
    ExpansionCase{"no bracket", {{L"A", L"x"}}, L"plain A text", L"plain A text"},
    ExpansionCase{"unknown tokens stay", {{L"A", L"x"}}, L"[B]\\[C]", L"[B]\\[C]"},
    ExpansionCase{"empty name absent", {}, L"a[]b", L"a[]b"},
    ExpansionCase{"empty name present", {{L"", L"E"}}, L"a[]b", L"aEb"},
    ExpansionCase{"empty value", {{L"A", L""}}, L"<[A]>", L"<>"},
    ExpansionCase{"open bracket without close ends", {{L"A", L"x"}}, L"[A]+[A", L"x+[A"},
    ExpansionCase{"name holding an open bracket", {{L"A", L"x"}}, L"[ [A]", L"[ x"},
    ExpansionCase{"close before first open", {{L"A", L"x"}}, L"]a[A]", L"]ax"},
    ExpansionCase{"recursion", {{L"A", L"[B]"}, {L"B", L"y"}}, L"[A]", L"y"},
    ExpansionCase{"indirection", {{L"A", L"B"}, {L"B", L"target"}}, L"[[A]]", L"target"},
    ExpansionCase{"name may hold blanks", {{L"My Name", L"v"}}, L"[My Name]", L"v"},
    ExpansionCase{"case sensitive", {{L"INSTALLDIR", L"C:\\App"}}, L"[installdir]", L"[installdir]"},
    ExpansionCase{"self reference stops after 32 passes",
        {{L"A", L"x[A]"}}, L"[A]", Repeat(L"x", 32) + L"[A]"},
    ExpansionCase{"31 unknown tokens leave a pass",
        {{L"INSTALLDIR", L"C:\\App"}}, Repeat(L"[u]", 31) + L"[INSTALLDIR]", Repeat(L"[u]", 31) + L"C:\\App"},
    ExpansionCase{"32 unknown tokens use every pass",
        {{L"INSTALLDIR", L"C:\\App"}}, Repeat(L"[u]", 32) + L"[INSTALLDIR]", Repeat(L"[u]", 32) + L"[INSTALLDIR]"},
    ExpansionCase{"error value itself holds no token",
        {{L"Bad", kUndeterminedFolder}}, kUndeterminedFolder, kUndeterminedFolder}),
    [](const testing::TestParamInfo<ExpansionCase>& info) { return CaseName(info.param.name); });

TEST(TokenExpansion, UndeterminedFolderRaisesAndKeepsEarlierReplacements)
{
    TEVProperty store(PropertyMap{{L"A", L"a"}, {L"ProgramFiles", kUndeterminedFolder}});
    std::wstring text = L"[A]\\[ProgramFiles]\\x";
    try {
        store.ExpandTokensInPlace(text);
        FAIL() << "expected the runtime error";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(error.what(), text::kNoFolderForTokenPrefix + std::string("ProgramFiles"));
    }
    // The replacement of [A] made before the error stays in the caller's string; the failing token
    // stands unexpanded.
    EXPECT_EQ(text, L"a\\[ProgramFiles]\\x");
    EXPECT_THROW(store.ExpandTokens(L"[ProgramFiles]"), std::runtime_error);
}

TEST(TokenExpansion, OnlyTheExactErrorValueRaises)
{
    TEVProperty store(PropertyMap{{L"A", std::wstring(kUndeterminedFolder) + L" "}});
    EXPECT_EQ(store.ExpandTokens(L"[A]"), std::wstring(kUndeterminedFolder) + L" ");
}

// A value naming itself twice doubles on every pass: the length bound stops
// it with a runtime error and the text as it was before the replacement.
TEST(TokenExpansion, GrowthPastTheLengthBoundRaises)
{
    TEVProperty store(PropertyMap{{L"A", L"[A][A]"}});
    try {
        store.ExpandAllProperties();
        FAIL() << "expected the runtime error";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("[A]"), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find("1048576"), std::string::npos) << error.what();
    }
    const std::wstring left = store.GetProperty(L"A");
    EXPECT_LE(left.size(), TEVProperty::kMaxExpandedLength);
    // Expansion stops when the next doubling would pass the bound, so the text left fills more
    // than about half of it. The value starts at 6 units; 17 doublings give 786432, and one more
    // would give 1572864, past 1048576.
    EXPECT_GT(left.size(), TEVProperty::kMaxExpandedLength / 2 - 3);
    // The argument acts as a set of characters: this proves that nothing but brackets and A is
    // left, not that the tokens are whole.
    EXPECT_EQ(left.find_first_not_of(L"[A]"), std::wstring::npos);
}

TEST(TokenExpansion, TextAtTheBoundIsAllowed)
{
    // Three units short of the bound, so "abc" fills it exactly and the fourth letter of "abcd"
    // goes one over: the bound itself is allowed.
    const std::wstring big(TEVProperty::kMaxExpandedLength - 3, L'b');
    TEVProperty store(PropertyMap{{L"B", big}});
    EXPECT_EQ(store.ExpandTokens(L"[B]abc").size(), TEVProperty::kMaxExpandedLength);
    EXPECT_THROW(store.ExpandTokens(L"[B]abcd"), std::runtime_error);
}

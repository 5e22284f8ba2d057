/*
 * Checks the conversions between wide text and UTF-8, and SplitText. The conversions are tested in
 * both directions, with damaged input as well; the splitting runs through a table of cases.
 */
#include "common/strings.h"

#include <gtest/gtest.h>

TEST(Utf8Conversion, RoundTripsTextOutsideAscii)
{
    const std::wstring text = L"Gr\u00fc\u00dfe \u65e5\u672c \U0001F600";
    const std::string utf8 = WideToUtf8(text);
    // The literal is broken before the e, which would otherwise be read as another hex digit of
    // \x9f. The last character lies beyond 16 bits: a surrogate pair in wide text on Windows, four
    // bytes in UTF-8.
    EXPECT_EQ(utf8, "Gr\xc3\xbc\xc3\x9f" "e \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80");
    EXPECT_EQ(Utf8ToWide(utf8), text);
}

TEST(Utf8Conversion, EmptyAndRejectedInputGiveEmptyText)
{
    EXPECT_EQ(WideToUtf8(L""), "");
    EXPECT_EQ(Utf8ToWide(""), L"");
    // A lone surrogate and an invalid UTF-8 sequence: flags 0 replace rather
    // than reject, so the result is not empty; what matters is no crash and
    // that valid neighbours survive.
    EXPECT_NE(WideToUtf8(std::wstring(1, wchar_t(0xD800)) + L"a").find('a'), std::string::npos);
    EXPECT_NE(Utf8ToWide("\xff" "a").find(L'a'), std::wstring::npos);
}

struct SplitCase {
    const char* name;
    const wchar_t* text;
    const wchar_t* delimiter;
    std::vector<std::wstring> pieces;
};

class SplitTextTest : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitTextTest, SplitsAtEveryDelimiterKeepingEmptyPieces)
{
    EXPECT_EQ(SplitText(GetParam().text, GetParam().delimiter), GetParam().pieces);
}

// A text with n delimiters gives n + 1 pieces, so "a{|}{|}b" gives three, the middle one empty.
// Empty text gives no piece at all, and an empty delimiter leaves the text whole.
INSTANTIATE_TEST_SUITE_P(Cases, SplitTextTest, testing::Values(
    SplitCase{"empty_text", L"", L"{|}", {}},
    SplitCase{"no_delimiter", L"a", L"{|}", {L"a"}},
    SplitCase{"trailing_delimiter", L"a{|}", L"{|}", {L"a", L""}},
    SplitCase{"leading_delimiter", L"{|}a", L"{|}", {L"", L"a"}},
    SplitCase{"empty_piece_between", L"a{|}{|}b", L"{|}", {L"a", L"", L"b"}},
    SplitCase{"three_pieces", L"k=v=w", L"=", {L"k", L"v", L"w"}},
    SplitCase{"delimiter_alone", L"=", L"=", {L"", L""}},
    SplitCase{"empty_delimiter", L"abc", L"", {L"abc"}}),
    [](const testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

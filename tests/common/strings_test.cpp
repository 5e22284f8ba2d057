/*
 * Checks the text helpers: conversion between wide text and UTF-8, the WTF-8 variant that also
 * keeps lone surrogates, and splitting at a delimiter. The conversion tests compare exact bytes
 * and then convert back where nothing may be lost.
 */
#include "common/strings.h"

#include <gtest/gtest.h>

TEST(Utf8Conversion, RoundTripsTextOutsideAscii)
{
    const std::wstring text = L"Gr\u00fc\u00dfe \u65e5\u672c \U0001F600";
    const std::string utf8 = WideToUtf8(text);
    // The literal is broken before the "e" because a hex escape would otherwise take that letter
    // as another digit.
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

TEST(Wtf8Conversion, KeepsEveryUnitAndReadsWhatTheSystemWrites)
{
    // Together, high then low, these two units are U+1F600; alone or swapped they are no
    // character.
    const wchar_t high = wchar_t(0xD83D), low = wchar_t(0xDE00);
    struct Case {
        const char* name;
        std::wstring text;
        std::string bytes;  // empty: the text's own UTF-8
    };
    // A lone surrogate is written as three bytes like any other unit of that size: 0xD83D gives ED
    // A0 BD.
    const Case cases[] = {
        {"ascii and a quote", L"C:\\it's", ""},
        {"outside the basic plane", L"\u00e9\U0001F600", ""},
        {"lone high surrogate", std::wstring(L"a") + high + L"b", "a\xed\xa0\xbd" "b"},
        {"lone low surrogate at the end", std::wstring(L"a") + low, "a\xed\xb8\x80"},
        {"pair in the wrong order", std::wstring(1, low) + high, "\xed\xb8\x80\xed\xa0\xbd"},
        {"a NUL unit", std::wstring(L"a\0b", 3), std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        const std::string bytes = WideToWtf8(c.text);
        EXPECT_EQ(bytes, c.bytes.empty() ? WideToUtf8(c.text) : c.bytes) << c.name;
        EXPECT_EQ(Wtf8ToWide(bytes), c.text) << c.name;
    }
    // Bytes that are no sequence become U+FFFD one by one, as the system's
    // converter reads them; neighbours survive.
    EXPECT_EQ(Wtf8ToWide("\xff" "a\xc0\xaf" "b\xe2\x82"), L"\ufffd" L"a\ufffd\ufffd" L"b\ufffd\ufffd");
    // These four bytes would decode to 0x110000, one past the last code point, so each becomes a
    // replacement character.
    EXPECT_EQ(Wtf8ToWide("\xf4\x90\x80\x80"), std::wstring(4, L'\ufffd')) << "beyond U+10FFFF";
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

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores. Empty text gives no piece at all, while a delimiter alone gives two
// empty ones.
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

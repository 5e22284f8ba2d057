/*
 * Checks what a host log receives when messages pass through the filter: an optional code prefix,
 * then the text, then a suffix with the current sequence number. Each test starts with its own
 * recording host and a filter pointing at it, logs through narrow, wide, formatted and coded
 * calls, and compares the recorded texts. The sequence number stays in the filter between calls,
 * so the order of calls within a test matters.
 */
#include "logging/engine_log_filter.h"

#include "support/recording_log.h"

#include <gtest/gtest.h>

namespace {

class LogFilterTest : public testing::Test {
protected:
    RecordingLog host;
    // Must stay declared after the host: members are constructed in order, and this one takes the
    // host's address.
    EngineLogFilter filter{&host};

    // Needs at least one recorded message, since back() on an empty vector is undefined.
    const std::string& Last() const { return host.messages.back().text; }
};

} // namespace

TEST_F(LogFilterTest, NoSuffixWithoutSequence)
{
    filter.LogMessage(3, std::string("Command X failed."));
    filter.LogMessageWide(3, L"wide");
    ASSERT_EQ(host.messages.size(), 2u);
    EXPECT_EQ(host.messages[0].text, "Command X failed.");
    EXPECT_EQ(host.messages[1].text, "wide");
}

TEST_F(LogFilterTest, EveryFormAppendsTheSequenceDirectly)
{
    // SetSequence returns the number it replaces: 0 here, and 120 at the reset below, after which
    // the suffix disappears.
    EXPECT_EQ(filter.SetSequence(120), 0u);
    LogAppender& asLibrarySeesIt = filter;
    asLibrarySeesIt.LogMessage(3, "Command X failed.");
    EXPECT_EQ(Last(), "Command X failed.(Seq 120)");
    asLibrarySeesIt.LogFormat(4, "n=%d", 5);
    EXPECT_EQ(Last(), "n=5(Seq 120)");
    asLibrarySeesIt.LogFormatWide(4, L"%ls!", L"w");
    EXPECT_EQ(Last(), "w!(Seq 120)");
    asLibrarySeesIt.LogCode(3, "DW063", std::wstring(L"x"));
    EXPECT_EQ(Last(), "DW063: x(Seq 120)");
    filter.LogMessageWide(2, L"\u00e9");
    EXPECT_EQ(Last(), "\xc3\xa9(Seq 120)");
    EXPECT_EQ(filter.SetSequence(0), 120u);
    asLibrarySeesIt.LogMessage(3, "plain");
    EXPECT_EQ(Last(), "plain");
}

TEST_F(LogFilterTest, CodePrefixStandsDirectlyBeforeTheText)
{
    filter.LogCode(1, "DB001", std::string("narrow"));
    filter.LogCode(1, "DB001", "c string");
    filter.LogCodeFormat(1, "DB003", "sqlite step: (%d) %s", 19, "constraint");
    filter.LogCodeFormatWide(2, "DF012", L"path %ls", L"C:\\x");
    ASSERT_EQ(host.messages.size(), 4u);
    EXPECT_EQ(host.messages[0].text, "DB001: narrow");
    EXPECT_EQ(host.messages[1].text, "DB001: c string");
    EXPECT_EQ(host.messages[2].text, "DB003: sqlite step: (19) constraint");
    EXPECT_EQ(host.messages[3].text, "DF012: path C:\\x");
    EXPECT_EQ(host.messages[3].level, 2);
}

TEST_F(LogFilterTest, NullCStringsWriteNothing)
{
    filter.LogCode(1, "DW013", static_cast<const char*>(nullptr));
    filter.LogMessage(1, static_cast<const char*>(nullptr));
    EXPECT_TRUE(host.messages.empty());
}

TEST_F(LogFilterTest, FormattedMessagesAreCutTo4095Units)
{
    const std::string longText(5000, 'n');
    const std::wstring longWide(5000, L'w');
    filter.SetSequence(7);
    filter.LogFormat(3, "%s", longText.c_str());
    // The limit counts the formatted text alone. The 7 characters of the suffix come on top,
    // giving 4102, and a code prefix adds 7 more, giving 4109.
    EXPECT_EQ(Last(), std::string(4095, 'n') + "(Seq 7)");
    filter.LogCodeFormat(3, "DW063", "%s", longText.c_str());
    EXPECT_EQ(Last(), "DW063: " + std::string(4095, 'n') + "(Seq 7)");
    filter.LogFormatWide(3, L"%ls", longWide.c_str());
    EXPECT_EQ(Last(), std::string(4095, 'w') + "(Seq 7)");
    filter.LogCodeFormatWide(3, "DW063", L"%ls", longWide.c_str());
    EXPECT_EQ(Last(), "DW063: " + std::string(4095, 'w') + "(Seq 7)");
}

TEST_F(LogFilterTest, WideFormatsArriveAsUtf8)
{
    filter.LogFormatWide(4, L"%ls \u00fc", L"\u65e5");
    EXPECT_EQ(Last(), "\xe6\x97\xa5 \xc3\xbc");
}

TEST_F(LogFilterTest, SwitchAndPrefixPassToTheHost)
{
    filter.SetLoggingEnabled(false);
    filter.SetLoggingEnabled(true);
    EXPECT_EQ(host.loggingSwitches, (std::vector<bool>{false, true}));
    EXPECT_EQ(filter.FormatCode("DS005", 2), "DS005: ");
}

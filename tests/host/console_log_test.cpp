// The host's console output and log appender, on files in place of the
// standard output, where no process is needed to see them.

#include "console_log.h"
#include "json_log.h"

#include "host_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>

namespace {

// A Console writing to a file, read back after the writer is gone.
class ConsoleOnFile {
public:
    // CREATE_ALWAYS starts from an empty file. FILE_SHARE_READ matters because the tests call
    // Lines() while this object still holds its write handle.
    explicit ConsoleOnFile(const std::wstring& path)
        : path(path),
          file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr))
    {
    }
    // Refers to a member, so whatever keeps it, such as the HostLog in HostLogTest, must not
    // outlive this object.
    Console& Get() { return console; }
    // Opens the file by its path at each call and so returns everything written up to then.
    std::vector<std::string> Lines() const { return ReadLines(path); }

private:
    std::wstring path;
    // Has to stay declared before console: members are initialised in the order of declaration,
    // and console takes its handle from here.
    Handle file;
    Console console{file.Get()};
};

struct ProgressCase {
    const char* name;
    // Percentages handed to ShowProgress in this order, out-of-range values included.
    std::vector<double> reports;
    std::vector<std::string> printed;
};

void PrintTo(const ProgressCase& c, std::ostream* os)
{
    *os << c.name;
}

// Shares no state between rows: each gets its own folder and Console, as the highest tenth printed
// so far is remembered by the Console.
class HostProgressTest : public testing::TestWithParam<ProgressCase> {};

} // namespace

TEST_P(HostProgressTest, PrintsEachTenthReachedOnceAndNeverGoesBack)
{
    TempFolder folder;
    ConsoleOnFile output(folder / L"out.txt");
    // Makes sure that the file is not taken for a console, since the lines expected here are the
    // form for redirected output.
    EXPECT_FALSE(output.Get().IsConsole());
    for (double report : GetParam().reports)
        output.Get().ShowProgress(report);
    // Called without an outcome, this must add no line of its own; the tables below cover the
    // outcomes.
    output.Get().EndProgress();
    EXPECT_EQ(output.Lines(), GetParam().printed);
}

// A report prints the tenth it lies in, if that is higher than the last one printed. In Rising, 5
// prints nothing, 19.9 is still in the tenth of 10, and 55 prints 50% without making up for 30%
// and 40%. After 35 has printed 30%, neither 12 nor 38 prints, and 41 gives 40%. A report of 250
// counts as 100, so the 100 after it is no news. Not-a-number is ignored and does not block the 10
// that follows.
INSTANTIATE_TEST_SUITE_P(Cases, HostProgressTest, testing::Values(
    ProgressCase{"Rising", {5, 10, 19.9, 20, 55, 100}, {"Progress: 10%", "Progress: 20%", "Progress: 50%",
                                                        "Progress: 100%"}},
    ProgressCase{"FallingBackDrawsNothingSmaller", {35, 12, 38, 41}, {"Progress: 30%", "Progress: 40%"}},
    ProgressCase{"FallingBackAcrossATenth", {59.5, 41, 59.9, 60}, {"Progress: 50%", "Progress: 60%"}},
    ProgressCase{"OutOfRange", {-20, 250, 100}, {"Progress: 100%"}},
    ProgressCase{"NotANumber", {std::nan(""), 10}, {"Progress: 10%"}},
    ProgressCase{"NothingReported", {}, {}}),
    [](const testing::TestParamInfo<ProgressCase>& info) { return std::string(info.param.name); });

namespace {

struct EndCase {
    const char* name;
    std::vector<double> reports;
    // Passed to EndProgress; Succeeded adds no words to the output.
    Outcome outcome;
    std::vector<std::string> printed;
};

void PrintTo(const EndCase& c, std::ostream* os)
{
    *os << c.name;
}

class HostProgressEndTest : public testing::TestWithParam<EndCase> {};

} // namespace

// A rollback ends at 100 percent as well: the last progress line says how
// the operation ended, once, however often the progress is ended.
TEST_P(HostProgressEndTest, SaysHowTheOperationEnded)
{
    TempFolder folder;
    ConsoleOnFile output(folder / L"out.txt");
    for (double report : GetParam().reports)
        output.Get().ShowProgress(report);
    output.Get().EndProgress(GetParam().outcome);
    // The second call must print nothing, so code that ends the progress on several paths does not
    // repeat the outcome.
    output.Get().EndProgress(GetParam().outcome);
    EXPECT_EQ(output.Lines(), GetParam().printed);
}

// The closing line repeats the last percentage printed and adds the outcome: after 40 and 60 a
// cancel gives "Progress: 60% cancelled". A report of 5 has printed no line yet, so there is none
// to repeat and a failure stays silent here.
INSTANTIATE_TEST_SUITE_P(Cases, HostProgressEndTest, testing::Values(
    EndCase{"Succeeded", {50, 100}, Outcome::Succeeded, {"Progress: 50%", "Progress: 100%"}},
    EndCase{"Failed", {50, 100}, Outcome::Failed, {"Progress: 50%", "Progress: 100%", "Progress: 100% failed"}},
    EndCase{"CancelledHalfWay", {40, 60}, Outcome::Cancelled,
            {"Progress: 40%", "Progress: 60%", "Progress: 60% cancelled"}},
    EndCase{"FailedBeforeAnyLine", {5}, Outcome::Failed, {}}),
    [](const testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// The bar has 40 cells, so 50 percent fills 20. The number is padded to three places, hence the
// two spaces before 50%, which keeps what follows in the same column at 50 and at 100.
TEST(HostProgressBar, NamesTheOutcomeBehindThePercentage)
{
    const std::string full(40, '#');
    EXPECT_EQ(ProgressBarText(100), "[" + full + "] 100%");
    EXPECT_EQ(ProgressBarText(100, Outcome::Failed), "[" + full + "] 100% failed");
    EXPECT_EQ(ProgressBarText(50, Outcome::Cancelled), "[" + std::string(20, '#') + std::string(20, '-')
                                                           + "]  50% cancelled");
}

namespace {

// The order of the members matters: they are destroyed from the last to the first, so the log goes
// before the console and file it was given, and both of those before the folder that holds their
// files.
class HostLogTest : public testing::Test {
protected:
    TempFolder folder;
    ConsoleOnFile console{folder / L"console.txt"};
    LogFile file;
    std::unique_ptr<HostLog> log;

    void SetUp() override
    {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test uses log while
        // it is still null.
        ASSERT_TRUE(file.Open(folder / L"host.log"));
        log = std::make_unique<HostLog>(console.Get(), file, 3);
    }

    // The log's lines without their time stamps.
    std::vector<std::string> Logged() const
    {
        // Static, so the pattern is compiled once. The group captures all that follows the date,
        // the time with milliseconds and one space.
        static const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (.*))");
        std::vector<std::string> texts;
        for (const std::string& text : ReadLines(folder / L"host.log")) {
            std::smatch parts;
            // A line without a proper stamp is kept and marked, so the comparison fails showing
            // that line instead of quietly missing it.
            texts.push_back(std::regex_match(text, parts, line) ? parts[1].str() : "no time stamp: " + text);
        }
        return texts;
    }
};

} // namespace

// The level in brackets comes first, then the code, then the text, and the same line reaches both
// the console and the log.
TEST_F(HostLogTest, CodePrefixComesDirectlyBeforeTheText)
{
    log->LogCode(3, "DW063", std::string("Command A failed."));
    log->LogCodeFormat(1, "DB001", "Database file '%s' does not exist.", "x.db");
    // Gives only the code and its colon, without the level, ready to be put before a text.
    EXPECT_EQ(log->FormatCode("DF012", 2), "DF012: ");
    EXPECT_EQ(console.Lines(), (std::vector<std::string>{"[3] DW063: Command A failed.",
                                                         "[1] DB001: Database file 'x.db' does not exist."}));
    EXPECT_EQ(Logged(), (std::vector<std::string>{"[3] DW063: Command A failed.",
                                                  "[1] DB001: Database file 'x.db' does not exist."}));
}

TEST_F(HostLogTest, SuppressedMessagesStayOffTheConsoleAndAreCountedInTheLog)
{
    log->LogMessage(3, std::string("before"));
    // Must leave no trace in the log, or the expected lines below would hold a report of no
    // messages.
    log->SetLoggingEnabled(true);  // on already: nothing to report
    log->SetLoggingEnabled(false);
    log->LogMessage(3, std::string("hidden one"));
    log->LogCode(1, "DB003", std::string("hidden two"));
    // Switching off a second time does not restart the count: the two messages before it and the
    // one after add up to the 3 reported.
    log->SetLoggingEnabled(false);
    log->LogMessage(5, std::string("hidden three"));
    // Switching on again writes the count to the log, before the next message.
    log->SetLoggingEnabled(true);
    log->LogMessage(2, std::string("after"));
    log->SetLoggingEnabled(false);
    log->LogMessage(2, std::string("hidden at the end"));
    // Logging is still off at the end, so no switch would write the last count. It is 1 and not 4,
    // because each report starts the count afresh, and the wording changes to the singular.
    log->ReportSuppressed();

    // Neither the hidden messages nor the reports about them appear on the console.
    EXPECT_EQ(console.Lines(), (std::vector<std::string>{"[3] before", "[2] after"}));
    EXPECT_EQ(Logged(), (std::vector<std::string>{
                            "[3] before",
                            "[3] (suppressed) hidden one",
                            "[1] (suppressed) DB003: hidden two",
                            "[5] (suppressed) hidden three",
                            "[tevhost] The engine suppressed 3 messages (marked \"(suppressed)\" above).",
                            "[2] after",
                            "[2] (suppressed) hidden at the end",
                            "[tevhost] The engine suppressed 1 message (marked \"(suppressed)\" above).",
                        }));
}

// The one line a window shows for a failure: the first message of the
// most severe level, of the engine's messages up to level 3, suppressed
// ones left out as they are left off the screen.
TEST_F(HostLogTest, GravestMessageIsTheFirstOfTheMostSevereLevel)
{
    EXPECT_EQ(log->GravestMessage(), "");
    // Level 4 lies beyond the levels considered, so the answer stays empty even though it is the
    // only message.
    log->LogMessage(4, std::string("progress"));
    EXPECT_EQ(log->GravestMessage(), "");
    log->LogCode(3, "DW063", std::string("a command failed"));
    log->LogCode(2, "DS005", std::string("first handled"));
    log->LogCode(2, "DS006", std::string("second handled"));
    // A smaller number is more severe, so level 2 replaces the earlier level 3, while a second
    // message of level 2 does not replace the first.
    EXPECT_EQ(log->GravestMessage(), "DS005: first handled");
    log->SetLoggingEnabled(false);
    // Would win by its level 1 if suppressed messages counted.
    log->LogCode(1, "DB003", std::string("hidden"));
    log->SetLoggingEnabled(true);
    EXPECT_EQ(log->GravestMessage(), "DS005: first handled");
    log->LogCode(1, "DF101", std::string("fatal"));
    log->LogCode(1, "DW013", std::string("later fatal"));
    // Level 1 takes over from level 2, and again the first of its level stays.
    EXPECT_EQ(log->GravestMessage(), "DF101: fatal");
}

// The same messages as the text log, one object per line with the parts apart.
TEST(JsonLogLine, GivesEachPartItsField)
{
    SYSTEMTIME utc{};
    utc.wYear = 2027, utc.wMonth = 1, utc.wDay = 4, utc.wHour = 5, utc.wMinute = 6, utc.wSecond = 7;
    utc.wMilliseconds = 89;
    const std::string time = R"j({"time":"2027-01-04T05:06:07.089Z",)j";
    struct Case {
        const char* name;
        LogRecord record;
        std::string line;
    };
    const Case cases[] = {
        {"a step's failure", {3, "engine", "DW063: Command B failed.(Seq 2)"},
         time + R"j("source":"engine","level":3,"code":"DW063","step":2,"text":"Command B failed.(Seq 2)"})j"},
        {"no code, no step", {4, "engine", "Installing (Seq x)"},
         time + R"j("source":"engine","level":4,"code":null,"step":null,"text":"Installing (Seq x)"})j"},
        {"not a code", {3, "engine", "D063: x"},
         time + R"j("source":"engine","level":3,"code":null,"step":null,"text":"D063: x"})j"},
        {"suppressed", {5, "engine", "DB003: hidden", true},
         time + R"j("source":"engine","level":5,"code":"DB003","step":null,"text":"hidden","suppressed":true})j"},
        {"the host's line, quotes and controls", {0, "tevhost", "a \"b\" \\ c\td\x01\xc3\xa9"},
         time + R"j("source":"tevhost","level":null,"code":null,"step":null,"text":"a \"b\" \\ c\td\u0001)j"
             "\xc3\xa9\"}"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(JsonLogLine(c.record, utc), c.line) << c.name;
}

/*
 * Turns log lines of the engine into short progress texts for a person. Load reads the step
 * numbers and their commands from the ExecuteSeq table and totals them by wording; Describe then
 * matches the "(Seq N)" suffix of a line against that list and reports how many steps of the same
 * wording have been seen. Lines without such a suffix yield nothing, apart from the one that
 * announces a rollback, after which steps are no longer counted.
 */
#include "step_words.h"

#include "install_database.h"
#include "strings.h"
#include "text.h"

#include <windows.h>

#include <cstdlib>

namespace {

// The step of a log line: its "(Seq N)" suffix.
std::optional<int64_t> StepOf(const std::string& message)
{
    if (message.empty() || message.back() != ')')
        return std::nullopt;
    const size_t open = message.rfind("(Seq ");
    if (open == std::string::npos)
        return std::nullopt;
    // Drops the five characters of the opening and the closing parenthesis: "Done (Seq 42)" has 13
    // characters and `open` at 5, so 13 - 5 - 6 leaves the two digits of "42".
    const std::string digits = message.substr(open + 5, message.size() - open - 6);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::strtoll(digits.c_str(), nullptr, 10);
}

// A person's name for a kind of step; the payload's own commands come
// from its command libraries and are "steps".
std::wstring Doing(const std::string& kind)
{
    if (kind == "InstallFile" || kind == "PatchFile")
        return Text(IDS_DOING_FILES);
    if (kind == "CreateDirectory")
        return Text(IDS_DOING_FOLDERS);
    // A prefix test: every kind that begins with "Registry" reads as settings.
    if (kind.rfind("Registry", 0) == 0)
        return Text(IDS_DOING_SETTINGS);
    if (kind == "CreateShortcut")
        return Text(IDS_DOING_SHORTCUTS);
    if (kind == "EnvironmentVariable")
        return Text(IDS_DOING_ENVIRONMENT);
    if (kind == "RunProgram")
        return Text(IDS_DOING_PROGRAMS);
    if (kind == "RegisterProduct")
        return Text(IDS_DOING_REGISTER);
    return Text(IDS_DOING_STEPS);
}

} // namespace

bool StepWords::Load(const std::wstring& installDatabase)
{
    ReadOnlyDatabase database;
    if (!database.Open(installDatabase))
        return false;
    // Both queries sort by sequenceNum, so the same index in the two lists means the same row;
    // lists of different length cannot be paired.
    const std::vector<std::wstring> steps = database.Column("SELECT sequenceNum FROM ExecuteSeq ORDER BY sequenceNum");
    const std::vector<std::wstring> commands = database.Column("SELECT command FROM ExecuteSeq ORDER BY sequenceNum");
    if (steps.size() != commands.size())
        return false;
    for (size_t i = 0; i < steps.size(); ++i) {
        const std::string kind = Utf8(commands[i]);
        kindOfStep[std::wcstoll(steps[i].c_str(), nullptr, 10)] = kind;
        // Steps of a kind that reads the same count together.
        ++kinds[Utf8(Doing(kind))].total;
    }
    return true;
}

std::optional<std::wstring> StepWords::Describe(const std::string& message)
{
    // Checked before the step suffix, and the flag stays set, so no count follows the rollback
    // text.
    if (message == kEngineRollingBack) {
        rollingBack = true;
        return Text(IDS_ROLLING_BACK);
    }
    const std::optional<int64_t> step = StepOf(message);
    if (!step)
        return std::nullopt;
    if (rollingBack)
        return std::nullopt;
    // With no step list but a wording in `unlisted`, distinct steps are counted without a total.
    // Steps 10, 20, 10 give 1, then 2, then nothing for the repeat.
    if (kindOfStep.empty() && !unlisted.empty()) {
        if (!done.insert(*step).second)
            return std::nullopt;
        return Text(IDS_STEPS_DONE, {unlisted, GroupedNumber(done.size())});
    }
    const auto found = kindOfStep.find(*step);
    if (found == kindOfStep.end())
        return std::nullopt;
    done.insert(*step);
    const std::wstring doing = Doing(found->second);
    // The key is the displayed wording, so the language must be the one in force during Load;
    // another would miss the totals gathered there.
    Kind& kind = kinds[Utf8(doing)];
    // A set, so a second line about the same step repeats the count instead of raising it.
    kind.seen.insert(*step);
    return Text(IDS_STEP_COUNT, {doing, GroupedNumber(kind.seen.size()), GroupedNumber(kind.total)});
}

std::wstring GroupedNumber(size_t number)
{
    const std::wstring digits = std::to_wstring(number);
    NUMBERFMTW format = {};
    // These defaults stand if the locale query fails.
    wchar_t decimal[8] = L".", thousand[8] = L",";
    GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_SDECIMAL, decimal, 8);
    GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_STHOUSAND, thousand, 8);
    // An explicit format is passed because the user's own usually adds decimals: 1234567 becomes
    // 1,234,567 with a comma as separator, not 1,234,567.00.
    format.NumDigits = 0;
    format.LeadingZero = 0;
    format.Grouping = 3;
    format.lpDecimalSep = decimal;
    format.lpThousandSep = thousand;
    format.NegativeOrder = 1;
    wchar_t text[64];
    if (GetNumberFormatEx(LOCALE_NAME_USER_DEFAULT, 0, digits.c_str(), &format, text, 64) <= 0)
        return digits;
    return text;
}

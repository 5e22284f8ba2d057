#include "setup_options.h"

#include "text.h"

#include <windows.h>

#include <algorithm>

namespace {

// No value means that the argument is not a UI switch and goes on to the other checks.
std::optional<UiLevel> UiSwitch(const std::wstring& argument)
{
    const std::wstring lower = Lower(argument);
    if (lower == L"/quiet" || lower == L"--quiet" || lower == L"/qn")
        return UiLevel::Quiet;
    if (lower == L"/passive" || lower == L"--passive" || lower == L"/qb")
        return UiLevel::Passive;
    if (lower == L"/full" || lower == L"--full")
        return UiLevel::Full;
    return std::nullopt;
}

// Only the first argument counts, in any case of letters. A payload folder named "cache" given
// first is therefore taken for the verb.
bool StartsWithVerbOrHelp(const std::vector<std::wstring>& arguments)
{
    if (arguments.empty())
        return false;
    const std::wstring first = Lower(arguments[0]);
    for (const wchar_t* word : {L"install", L"reinstall", L"uninstall", L"cache", L"recover", L"help", L"--help",
                                L"-h", L"-?", L"/?"}) {
        if (first == word)
            return true;
    }
    return false;
}

bool FileExists(const std::wstring& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Sets the reason only. main.cpp reports it when the outcome is Error, so this relies on the
// outcome a new ParsedCommandLine starts with.
ParsedCommandLine Failed(const std::string& reason)
{
    ParsedCommandLine parsed;
    parsed.error = reason;
    return parsed;
}

} // namespace

namespace {

// The value of one of tevsetup's own options (--texts, --ui-language,
// --pause-at) into `options`; false with the reason in options.parsed.
bool ReadOwnOption(const std::wstring& option, const std::wstring& value, SetupOptions& options)
{
    if (option == L"--texts") {
        options.textsFile = value;
        return true;
    }
    if (option == L"--ui-language") {
        if (Lower(value) != L"de" && Lower(value) != L"en") {
            options.parsed = Failed("--ui-language needs de or en");
            return false;
        }
        options.uiLanguage = Lower(value) == L"de" ? LANG_GERMAN : LANG_ENGLISH;
        return true;
    }
    if (Lower(value) == L"commit") {
        options.pauseAt = kPauseAtCommit;
        return true;
    }
    int percent = 0;
    bool digits = !value.empty() && value.size() <= 2;
    for (wchar_t c : value) {
        digits = digits && c >= L'0' && c <= L'9';
        percent = percent * 10 + (c - L'0');
    }
    if (!digits || percent < 1) {
        options.parsed = Failed("--pause-at needs a percentage from 1 to 99, or \"commit\"");
        return false;
    }
    options.pauseAt = percent;
    return true;
}

// The UI level and tevsetup's own options taken out of `arguments`; what is
// left is the host's command line, in options.arguments.
bool ReadSetupSwitches(const std::vector<std::wstring>& arguments, SetupOptions& options, std::optional<UiLevel>& ui)
{
    bool twoLevels = false;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::wstring& argument = arguments[i];
        const std::wstring lower = Lower(argument);
        if (const std::optional<UiLevel> level = UiSwitch(argument)) {
            // Refused once the rest is read, so that --texts still counts.
            twoLevels = twoLevels || (ui && *ui != *level);
            // Whoever asked for less than the wizard is shown nothing, not
            // even the complaint: it waits for nobody's OK.
            ui = ui ? std::min(*ui, *level) : *level;
        } else if (lower == L"--texts" || lower == L"--pause-at" || lower == L"--ui-language") {
            if (i + 1 >= arguments.size()) {
                options.parsed = Failed(lower == L"--texts"         ? "--texts needs a file name"
                                        : lower == L"--ui-language" ? "--ui-language needs de or en"
                                                                    : "--pause-at needs a percentage from 1 to 99, or \"commit\"");
                return false;
            }
            if (!ReadOwnOption(lower, arguments[++i], options))
                return false;
        } else {
            options.arguments.push_back(argument);
        }
    }
    options.ui = ui.value_or(UiLevel::Full);
    if (twoLevels) {
        options.parsed = Failed("give one UI level: /quiet, /passive or none for the full wizard");
        return false;
    }
    return true;
}

} // namespace

SetupOptions ParseSetupCommandLine(const std::vector<std::wstring>& arguments, const std::wstring& defaultPayload)
{
    SetupOptions options;
    std::optional<UiLevel> ui;
    if (!ReadSetupSwitches(arguments, options, ui))
        return options;
    // tevsetup has one help, and a help switch anywhere asks for it.
    for (const std::wstring& argument : options.arguments) {
        const std::wstring lower = Lower(argument);
        if (lower == L"/?" || lower == L"-?" || lower == L"-h" || lower == L"--help") {
            options.parsed.outcome = ParsedCommandLine::Outcome::Help;
            return options;
        }
    }
    if (!StartsWithVerbOrHelp(options.arguments))
        options.arguments.insert(options.arguments.begin(), L"install");

    options.parsed = ParseCommandLine(options.arguments);
    // The system's list of programs runs the registered quiet uninstall
    // line, "uninstall --code CODE --verbosity 1", with nobody to answer:
    // failures only and no console means no window either.
    if (!ui && options.parsed.outcome == ParsedCommandLine::Outcome::Run && options.parsed.command.verbosity == 1)
        options.ui = UiLevel::Quiet;
    // Only a command line that lacks its payload parses once the payload
    // beside the program is added; one that named another keeps its error.
    if (options.parsed.outcome == ParsedCommandLine::Outcome::Error && !defaultPayload.empty()) {
        std::vector<std::wstring> withPayload = options.arguments;
        withPayload.push_back(defaultPayload);
        ParsedCommandLine retried = ParseCommandLine(withPayload);
        const Verb verb = retried.command.verb;
        if (retried.outcome == ParsedCommandLine::Outcome::Run
            && (verb == Verb::Install || verb == Verb::Reinstall || verb == Verb::Cache)) {
            options.arguments = std::move(withPayload);
            options.parsed = std::move(retried);
        }
    }
    return options;
}

std::wstring PayloadBesideProgram(const std::wstring& folder)
{
    // The subfolder comes first and wins when both hold an Install.db.
    for (const std::wstring& candidate : {folder + L"\\payload", folder}) {
        if (FileExists(candidate + L"\\Install.db"))
            return candidate;
    }
    return {};
}

// The setup folder holds no tevhost: everything a person may type is here.
std::string SetupUsageText()
{
    return "Usage:\n"
           "  tevsetup [/quiet | /passive] [install] [PAYLOAD] [NAME=VALUE ...] [OPTIONS]\n"
           "  tevsetup [/quiet | /passive] reinstall [PAYLOAD] [NAME=VALUE ...] [OPTIONS]\n"
           "  tevsetup [/quiet | /passive] uninstall --code CODE [OPTIONS]\n"
           "  tevsetup [/quiet | /passive] recover [--discard] [OPTIONS]\n"
           "  tevsetup /?\n"
           "\n"
           "PAYLOAD defaults to the payload folder beside tevsetup.exe. Without a verb\n"
           "the setup installs, or, when the payload is installed already, offers to\n"
           "repair or remove it.\n"
           "\n"
           "/quiet shows nothing and asks nothing; /passive shows the progress only.\n"
           "NAME=VALUE sets a property, such as \"INSTALLDIR=C:\\My Tool\".\n"
           "\n"
           "OPTIONS:\n"
           "  --log FILE        write the log to FILE (default: a tevsetup-*.log file in\n"
           "                    the temporary folder)\n"
           "  --log-format json one JSON object per line, for programs: time (UTC),\n"
           "                    source, level, code, step, text\n"
           "  --wait [SECONDS]  when another installation runs, wait for it to end\n"
           "  --allow-downgrade install over a newer version\n"
           "  --verbosity 1     without /passive: the same as /quiet\n"
           "\n"
           "Exit codes: 0 done, 87 wrong command line, 1602 cancelled, 1603 failed,\n"
           "1605 not installed, 1618 another installation runs, 1622 the log cannot\n"
           "be written, 1638 installed already or a newer version is.\n";
}

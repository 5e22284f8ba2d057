// The command line of tevhost:
//
//   tevhost VERB [ARGUMENT ...]
//   tevhost help [VERB] | tevhost --help | tevhost VERB --help
//
//   VERB      install | reinstall | uninstall | cache | recover  (any letter case)
//   ARGUMENT  NAME=VALUE           a property; a later NAME wins
//           | --OPTION [VALUE]     also --OPTION=VALUE; any letter case
//           | --wait [SECONDS]     SECONDS only when the next argument is digits
//           | PAYLOAD              the one argument that is neither
//
// Arguments after the verb come in any order. NAME begins with a letter or
// an underscore and holds letters, digits, '_' and '.'. An argument holding
// '=' with a path separator or a drive colon before it is a payload path; any
// other is a property or an error. An argument beginning with '-' is an
// option. --upgrade may repeat; every other option is given at most once. A
// help switch anywhere wins over everything else.

#include "command_line.h"

#include "tev/payload_code.h"
#include "std_commands.h"
#include "text.h"

namespace {

struct VerbWord {
    const wchar_t* word;
    Verb verb;
};
constexpr VerbWord kVerbs[] = {
    {L"install", Verb::Install},
    {L"reinstall", Verb::Reinstall},
    {L"uninstall", Verb::Uninstall},
    {L"cache", Verb::Cache},
    {L"recover", Verb::Recover},
};

// Properties whose values come from the verb and the options.
struct ReservedProperty {
    const wchar_t* name;
    const char* instead;
};
constexpr ReservedProperty kReserved[] = {
    {L"installMode", "the verb sets it (install, reinstall, uninstall)"},
    {L"cachePayload", "use the verb cache"},
    {L"installFromCache", "use --from-cache"},
    {stdcommands::kHostProgramProperty, "tevhost names its own program file in it"},
};

std::wstring Lower(std::wstring text)
{
    for (wchar_t& c : text) {
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
    }
    return text;
}

std::optional<Verb> FindVerb(const std::wstring& word)
{
    const std::wstring lower = Lower(word);
    for (const VerbWord& v : kVerbs) {
        if (lower == v.word)
            return v.verb;
    }
    return std::nullopt;
}

const char* VerbWordOf(Verb verb)
{
    switch (verb) {
    case Verb::Install: return "install";
    case Verb::Reinstall: return "reinstall";
    case Verb::Uninstall: return "uninstall";
    case Verb::Cache: return "cache";
    case Verb::Recover: return "recover";
    }
    return "";
}

bool IsHelpSwitch(const std::wstring& argument)
{
    const std::wstring lower = Lower(argument);
    return lower == L"--help" || lower == L"-h" || lower == L"-?" || lower == L"/?";
}

bool IsNameStart(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || c == L'_';
}

// A whole number of seconds that the engine's lock can wait; none for any
// other text.
std::optional<int32_t> WaitSeconds(const std::wstring& text)
{
    if (text.empty() || text.size() > 10)
        return std::nullopt;
    int64_t seconds = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9')
            return std::nullopt;
        seconds = seconds * 10 + (c - L'0');
    }
    if (seconds > INT32_MAX)
        return std::nullopt;
    return static_cast<int32_t>(seconds);
}

bool IsPropertyName(const std::wstring& name)
{
    if (name.empty() || !IsNameStart(name[0]))
        return false;
    for (wchar_t c : name) {
        if (!IsNameStart(c) && !(c >= L'0' && c <= L'9') && c != L'.')
            return false;
    }
    return true;
}

std::string Quoted(const std::wstring& argument)
{
    return "'" + Utf8(argument) + "'";
}

// Empty when `code` can name a payload; else why not, with where it was given.
std::string CodeError(const std::wstring& code, const char* given)
{
    const std::string fault = PayloadCodeFault(code);
    if (fault.empty())
        return {};
    std::string shown = Utf8(code);
    for (char& c : shown) {
        if (static_cast<unsigned char>(c) < 0x20)
            c = '?';
    }
    return std::string(given) + " '" + shown + "' is not a payload code: " + fault;
}

class Parser {
public:
    Parser(const std::vector<std::wstring>& arguments, Verb verb) : arguments(arguments)
    {
        parsed.command.verb = verb;
    }

    ParsedCommandLine Run()
    {
        for (index = 1; index < arguments.size() && parsed.error.empty(); ++index) {
            const std::wstring& argument = arguments[index];
            if (argument.size() > 1 && argument[0] == L'-')
                Option(argument);
            else
                Positional(argument);
        }
        if (parsed.error.empty())
            CheckComplete();
        parsed.outcome = parsed.error.empty() ? ParsedCommandLine::Outcome::Run : ParsedCommandLine::Outcome::Error;
        return parsed;
    }

private:
    HostCommand& command() { return parsed.command; }

    void Fail(const std::string& reason)
    {
        if (parsed.error.empty())
            parsed.error = reason;
    }

    void Option(const std::wstring& argument)
    {
        const size_t equals = argument.find(L'=');
        const std::wstring name = Lower(argument.substr(0, equals));
        std::optional<std::wstring> inlineValue;
        if (equals != std::wstring::npos)
            inlineValue = argument.substr(equals + 1);
        const Verb verb = command().verb;

        if (name == L"--from-cache") {
            if (inlineValue)
                return Fail("--from-cache takes no value");
            if (verb != Verb::Install && verb != Verb::Reinstall)
                return Fail("--from-cache is for install and reinstall only");
            if (command().fromCache)
                return Fail("--from-cache is given twice");
            command().fromCache = true;
            return;
        }
        if (name == L"--wait")
            return Wait(inlineValue);
        if (name == L"--discard") {
            if (inlineValue)
                return Fail("--discard takes no value");
            if (verb != Verb::Recover)
                return Fail("--discard is for recover only");
            if (command().discard)
                return Fail("--discard is given twice");
            command().discard = true;
            return;
        }
        if (name != L"--verbosity" && name != L"--log" && name != L"--upgrade" && name != L"--code")
            return Fail("unknown option " + Quoted(argument));

        std::wstring value;
        if (inlineValue) {
            value = *inlineValue;
        } else if (index + 1 < arguments.size() && arguments[index + 1].compare(0, 2, L"--") != 0) {
            value = arguments[++index];
        }

        if (name == L"--verbosity") {
            if (seenVerbosity)
                return Fail("--verbosity is given twice");
            seenVerbosity = true;
            if (value.size() != 1 || value[0] < L'1' || value[0] > L'5')
                return Fail("--verbosity needs a level from 1 to 5" + (value.empty() ? "" : ", not " + Quoted(value)));
            command().verbosity = value[0] - L'0';
        } else if (name == L"--log") {
            if (!command().logFile.empty())
                return Fail("--log is given twice");
            if (value.empty())
                return Fail("--log needs a file name");
            command().logFile = value;
        } else if (name == L"--upgrade") {
            if (verb != Verb::Install)
                return Fail("--upgrade is for install only");
            if (value.empty())
                return Fail("--upgrade needs a payload code");
            if (const std::string error = CodeError(value, "--upgrade"); !error.empty())
                return Fail(error);
            command().upgradeCodes.push_back(value);
        } else {
            if (verb != Verb::Uninstall)
                return Fail("--code is for uninstall only");
            if (!command().code.empty())
                return Fail("--code is given twice");
            if (value.empty())
                return Fail("--code needs a payload code");
            if (const std::string error = CodeError(value, "--code"); !error.empty())
                return Fail(error);
            command().code = value;
        }
    }

    // The seconds are optional, so only digits are taken from the next
    // argument: "--wait C:\Payload" waits without limit for that payload.
    void Wait(const std::optional<std::wstring>& inlineValue)
    {
        if (seenWait)
            return Fail("--wait is given twice");
        seenWait = true;
        std::optional<std::wstring> value = inlineValue;
        if (!value && index + 1 < arguments.size() && WaitSeconds(arguments[index + 1]))
            value = arguments[++index];
        if (!value) {
            command().waitSeconds = -1;
            return;
        }
        const std::optional<int32_t> seconds = WaitSeconds(*value);
        if (!seconds)
            return Fail("--wait takes a whole number of seconds up to 2147483647, not " + Quoted(*value));
        command().waitSeconds = *seconds;
    }

    void Positional(const std::wstring& argument)
    {
        const size_t equals = argument.find(L'=');
        if (equals != std::wstring::npos && IsPropertyName(argument.substr(0, equals))) {
            const std::wstring name = argument.substr(0, equals);
            for (const ReservedProperty& reserved : kReserved) {
                if (name == reserved.name)
                    return Fail("the property " + Utf8(name) + " is the host's: " + reserved.instead);
            }
            if (name == L"veltoCode") {
                if (const std::string error = CodeError(argument.substr(equals + 1), "veltoCode"); !error.empty())
                    return Fail(error);
            }
            command().properties[name] = argument.substr(equals + 1);
            return;
        }
        // Only a path puts a separator or a drive before its '='.
        if (equals != std::wstring::npos && argument.find_first_of(L"\\/:") > equals) {
            return Fail(Quoted(argument) + " is not a NAME=VALUE property: a NAME begins with a letter or '_' and "
                                           "holds letters, digits, '_' and '.'");
        }
        if (command().payload.empty() && !argument.empty()) {
            command().payload = argument;
            return;
        }
        Fail("unexpected argument " + Quoted(argument));
    }

    void CheckComplete()
    {
        const HostCommand& c = parsed.command;
        if (c.verb == Verb::Recover) {
            if (!c.payload.empty() || !c.properties.empty())
                return Fail("recover takes no payload and no NAME=VALUE");
            return;
        }
        if (c.verb == Verb::Uninstall) {
            if (!c.code.empty() && !c.payload.empty())
                return Fail("uninstall takes a payload folder or --code CODE, not both");
            if (c.code.empty() && c.payload.empty())
                return Fail("uninstall needs a payload folder or --code CODE");
            return;
        }
        if (c.payload.empty())
            Fail(std::string(VerbWordOf(c.verb)) + " needs a payload folder or file");
    }

    const std::vector<std::wstring>& arguments;
    size_t index = 1;
    bool seenVerbosity = false;
    bool seenWait = false;
    ParsedCommandLine parsed;
};

ParsedCommandLine Help(std::optional<Verb> verb)
{
    ParsedCommandLine parsed;
    parsed.outcome = ParsedCommandLine::Outcome::Help;
    parsed.helpVerb = verb;
    return parsed;
}

ParsedCommandLine Error(const std::string& reason)
{
    ParsedCommandLine parsed;
    parsed.error = reason;
    return parsed;
}

} // namespace

ParsedCommandLine ParseCommandLine(const std::vector<std::wstring>& arguments)
{
    if (arguments.empty())
        return Error("no verb given");
    const std::wstring& first = arguments[0];
    if (IsHelpSwitch(first) || Lower(first) == L"help") {
        if (arguments.size() < 2)
            return Help(std::nullopt);
        const std::optional<Verb> topic = FindVerb(arguments[1]);
        if (!topic)
            return Error("no help on " + Quoted(arguments[1]) + ": not a verb");
        return Help(topic);
    }
    const std::optional<Verb> verb = FindVerb(first);
    if (!verb) {
        if (first.compare(0, 1, L"-") == 0 || first.compare(0, 1, L"/") == 0)
            return Error("the verb comes first: install, reinstall, uninstall or cache");
        return Error("unknown verb " + Quoted(first));
    }
    for (size_t i = 1; i < arguments.size(); ++i) {
        if (IsHelpSwitch(arguments[i]))
            return Help(verb);
    }
    return Parser(arguments, *verb).Run();
}

PropertyMap EngineProperties(const HostCommand& command)
{
    PropertyMap properties = command.properties;
    switch (command.verb) {
    case Verb::Install:
    case Verb::Cache: properties[L"installMode"] = L"Install"; break;
    case Verb::Reinstall: properties[L"installMode"] = L"Reinstall"; break;
    case Verb::Uninstall: properties[L"installMode"] = L"Uninstall"; break;
    case Verb::Recover: break;
    }
    if (command.verb == Verb::Cache)
        properties[L"cachePayload"] = L"1";
    if (command.fromCache)
        properties[L"installFromCache"] = L"1";
    return properties;
}

std::string OperationName(const HostCommand& command)
{
    std::string name;
    switch (command.verb) {
    case Verb::Install: name = "Install"; break;
    case Verb::Reinstall: name = "Reinstall"; break;
    case Verb::Uninstall: name = "Uninstall"; break;
    case Verb::Cache: name = "Cache"; break;
    case Verb::Recover: name = "Recovery"; break;
    }
    return command.fromCache ? name + " from cache" : name;
}

namespace {

constexpr char kSynopsis[] =
    "  tevhost install   PAYLOAD [NAME=VALUE ...] [--upgrade CODE ...] [--from-cache] [OPTIONS]\n"
    "  tevhost reinstall PAYLOAD [NAME=VALUE ...] [--from-cache] [OPTIONS]\n"
    "  tevhost uninstall PAYLOAD-FOLDER [NAME=VALUE ...] [OPTIONS]\n"
    "  tevhost uninstall --code CODE [NAME=VALUE ...] [OPTIONS]\n"
    "  tevhost cache     PAYLOAD [NAME=VALUE ...] [OPTIONS]\n"
    "  tevhost recover   [--discard] [OPTIONS]\n"
    "  tevhost help [VERB]          (or --help, -h, /? ; VERB --help for one verb)\n";

constexpr char kPayloadText[] =
    "PAYLOAD is a payload folder holding Install.db, or a .zip or .dmg payload\n"
    "file with Install.db beside it.\n";

constexpr char kPropertyText[] =
    "NAME=VALUE sets a property of the operation, such as INSTALLDIR=C:\\Tool.\n"
    "Names are case-sensitive; they begin with a letter or '_' and hold letters,\n"
    "digits, '_' and '.'. When a NAME is given twice the later value wins. Quote\n"
    "a value holding blanks for your shell: \"INSTALLDIR=C:\\My Tool\". The host\n"
    "sets installMode, cachePayload and installFromCache from the verb and the\n"
    "options, and TEVHostPath to its own program file (the uninstall command of\n"
    "a product registration runs it); giving them as NAME=VALUE is refused.\n";

constexpr char kOptionsText[] =
    "OPTIONS, anywhere after the verb (--OPTION=VALUE works too; verbs and\n"
    "options may be written in any letter case):\n"
    "  --verbosity N  show messages of level N and below on the console: 1 failures\n"
    "                 that end the operation, 2 handled failures, 3 failed commands,\n"
    "                 4 progress information, 5 detail. Default 3.\n"
    "  --log FILE     write the log to FILE, replacing it; a FILE inside the\n"
    "                 payload is refused. Default: the temporary\n"
    "                 folder, %TEMP%\\tevhost-YYYYMMDD-HHMMSS-PID.log. The log gets\n"
    "                 every message with its time, level and code, whatever the\n"
    "                 verbosity; its path is printed at the end.\n"
    "  --wait [SECONDS]\n"
    "                 when another installation is in progress on this machine,\n"
    "                 wait for it to end (at most SECONDS when given) instead of\n"
    "                 exiting with 1618 at once. This one then runs as if started\n"
    "                 after it: an install of the same payload finds it installed\n"
    "                 (1638). Ctrl-C ends the wait (1602).\n";

constexpr char kBehaviourText[] =
    "While the operation runs, a progress bar shows the highest percentage the\n"
    "engine has reported so far: it never moves backwards. When the output is\n"
    "not a console, a line \"Progress: N%\" is printed at every tenth instead.\n"
    "\n"
    "Ctrl-C or Ctrl-Break asks the engine to stop: it skips the remaining steps\n"
    "and rolls back what the operation has done. Further Ctrl-C are ignored\n"
    "until the engine has finished.\n"
    "\n"
    "At the end a summary line names the operation, the payload (or its code),\n"
    "the result, the time taken and the log file.\n";

constexpr char kExitCodesText[] =
    "Exit codes:\n"
    "  0     the operation succeeded\n"
    "  87    the command line is wrong (the reason and the usage are printed)\n"
    "  1602  cancelled by the user (Ctrl-C) and rolled back\n"
    "  1603  the operation failed and was rolled back (recover: a step of an\n"
    "        interrupted operation could not be undone; it is named)\n"
    "  1605  uninstall --code: no payload with that code is installed\n"
    "  1618  another installation is already in progress on this machine (with\n"
    "        --wait: it was still in progress when the time ran out)\n"
    "  1638  install: the payload is installed already (use reinstall, or\n"
    "        uninstall it first)\n"
    "  1622  the log file cannot be opened\n";

struct VerbHelp {
    Verb verb;
    const char* synopsis;
    const char* description;
    const char* options;
    const char* example;
};

constexpr VerbHelp kVerbHelp[] = {
    {Verb::Install, "tevhost install PAYLOAD [NAME=VALUE ...] [--upgrade CODE ...] [--from-cache] [OPTIONS]\n",
     "Installs the payload: runs the steps of its Install.db, records how to undo\n"
     "them in the payload's uninstall database, and rolls everything back when a\n"
     "step fails. INSTALLDIR, when not given, comes from the payload.\n",
     "  --upgrade CODE  the payload code of an older payload that this install\n"
     "                  replaces; it is uninstalled first. Repeat the option for\n"
     "                  several; they are uninstalled in the order given.\n"
     "  --from-cache    install from the payload cache that \"tevhost cache\" made;\n"
     "                  give the payload's code as veltoCode=CODE, by which the\n"
     "                  cache is found.\n",
     "  tevhost install C:\\Payloads\\Tool \"INSTALLDIR=C:\\Program Files\\Tool\" --upgrade TOOL-1.0\n"},
    {Verb::Reinstall, "tevhost reinstall PAYLOAD [NAME=VALUE ...] [--from-cache] [OPTIONS]\n",
     "Installs the payload again over an installed copy. INSTALLDIR comes from\n"
     "the installed copy unless INSTALLDIR_Changed=1 is given with it.\n",
     "  --from-cache    reinstall from the payload cache that \"tevhost cache\" made;\n"
     "                  give the payload's code as veltoCode=CODE.\n",
     "  tevhost reinstall C:\\Payloads\\Tool --verbosity 4\n"},
    {Verb::Uninstall, "tevhost uninstall PAYLOAD-FOLDER [NAME=VALUE ...] [OPTIONS]\n"
                      "tevhost uninstall --code CODE [NAME=VALUE ...] [OPTIONS]\n",
     "Uninstalls a payload: from the Uninstall.db in PAYLOAD-FOLDER, or, with\n"
     "--code, from the uninstall database recorded when the payload with that\n"
     "code was installed. Steps that fail are reported and skipped.\n",
     "  --code CODE     the installed payload's code, instead of a folder.\n",
     "  tevhost uninstall --code TOOL-2.0 --log C:\\Logs\\tool-uninstall.log\n"},
    {Verb::Cache, "tevhost cache PAYLOAD [NAME=VALUE ...] [OPTIONS]\n",
     "Copies the payload into the payload cache without installing it; a later\n"
     "\"tevhost install PAYLOAD --from-cache\" installs from there.\n",
     "",
     "  tevhost cache D:\\Tool\n"},
    {Verb::Recover, "tevhost recover [--discard] [OPTIONS]\n",
     "Finishes the operations that an earlier process left unfinished (it was\n"
     "killed, or the machine lost power): one stopped before its uninstall\n"
     "database was written is rolled back, one stopped after it is completed.\n"
     "Every operation does this first by itself; recover does only that and\n"
     "prints what it did. It also lists the backups that no operation's\n"
     "journal names (left by an engine or a command library that keeps no\n"
     "journal): they may be the only copies of files an operation replaced.\n",
     "  --discard       remove those backups instead of listing them.\n",
     "  tevhost recover --verbosity 5\n"},
};

std::string Indented(const std::string& text, size_t columns)
{
    std::string result;
    bool lineStart = true;
    for (char c : text) {
        if (lineStart && c != '\n')
            result.append(columns, ' ');
        result += c;
        lineStart = c == '\n';
    }
    return result;
}

} // namespace

std::string UsageText()
{
    return std::string("Usage:\n") + kSynopsis + "Run \"tevhost --help\" for everything, with examples.\n";
}

std::string HelpText(std::optional<Verb> verb)
{
    if (!verb) {
        std::string text = "tevhost runs one operation of the TEV installer engine on a payload.\n\nUsage:\n";
        text += kSynopsis;
        text += "\n";
        text += kPayloadText;
        text += "\n";
        text += kPropertyText;
        text += "\nVerbs:\n";
        for (const VerbHelp& help : kVerbHelp) {
            text += std::string("  ") + VerbWordOf(help.verb) + "\n";
            text += Indented(help.description, 4);
            text += Indented(help.options, 2);
            text += "\n";
        }
        text += kOptionsText;
        text += "\n";
        text += kBehaviourText;
        text += "\n";
        text += kExitCodesText;
        text += "\nExamples:\n";
        for (const VerbHelp& help : kVerbHelp)
            text += help.example;
        return text;
    }
    for (const VerbHelp& help : kVerbHelp) {
        if (help.verb != *verb)
            continue;
        std::string text = "Usage:\n" + Indented(help.synopsis, 2) + "\n" + help.description + "\n";
        if (*verb != Verb::Uninstall && *verb != Verb::Recover)
            text += std::string(kPayloadText) + "\n";
        if (*verb != Verb::Recover)
            text += std::string(kPropertyText) + "\n";
        if (help.options[0] != '\0')
            text += std::string("Options of ") + VerbWordOf(help.verb) + ":\n" + help.options + "\n";
        text += std::string(kOptionsText) + "\n" + kBehaviourText + "\n" + kExitCodesText;
        text += std::string("\nExample:\n") + help.example;
        return text;
    }
    return UsageText();
}

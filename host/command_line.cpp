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
#include "tev/std_commands.h"
#include "text.h"

namespace {

struct VerbSpelling {
    const wchar_t* word;
    Verb verb;
};
constexpr VerbSpelling kVerbs[] = {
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
    {stdcommands::kHostProgramProperty, "tevhost names its uninstaller's copy in it"},
};

std::optional<Verb> FindVerb(const std::wstring& word)
{
    const std::wstring lower = Lower(word);
    for (const VerbSpelling& v : kVerbs) {
        if (lower == v.word)
            return v.verb;
    }
    return std::nullopt;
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
    // Ten characters are the length of 2147483647, so the limit admits the whole range and keeps
    // the sum far inside int64_t: the largest, 9999999999, still fits. Leading zeros count, so
    // "00000000005" with eleven characters is refused.
    if (text.empty() || text.size() > 10)
        return std::nullopt;
    int64_t seconds = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9')
            return std::nullopt;
        seconds = seconds * 10 + (c - L'0');
    }
    // Ten digits can still exceed the range: 2147483648 passes the loop and is refused here,
    // before the cast could change its value.
    if (seconds > INT32_MAX)
        return std::nullopt;
    return static_cast<int32_t>(seconds);
}

// Positional rests on this test to tell a property from a path: in "C:\a=b" the text before '='
// holds ':' and '\', so it is no name. An empty name, as in "=x", fails as well.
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
    // The code is shown as typed except that control characters, a line break for one, become '?',
    // which keeps the error on one line.
    std::string shown = Utf8(code);
    for (char& c : shown) {
        // Without the cast, the bytes of a UTF-8 sequence would be negative where char is signed,
        // and each would turn into '?'.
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
        // index is a member because Option and Wait move it past a value they take from the next
        // argument. The first error ends the loop, so later arguments are not looked at.
        for (index = 1; index < arguments.size() && parsed.error.empty(); ++index) {
            const std::wstring& argument = arguments[index];
            // A lone "-" is too short for an option and goes to Positional, where it can become
            // the payload.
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
        if (name == L"--allow-downgrade") {
            if (inlineValue)
                return Fail("--allow-downgrade takes no value");
            if (verb != Verb::Install)
                return Fail("--allow-downgrade is for install only");
            if (command().allowDowngrade)
                return Fail("--allow-downgrade is given twice");
            command().allowDowngrade = true;
            return;
        }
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
        if (name != L"--verbosity" && name != L"--log" && name != L"--log-format" && name != L"--upgrade"
            && name != L"--code")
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
        } else if (name == L"--log-format") {
            if (seenLogFormat)
                return Fail("--log-format is given twice");
            seenLogFormat = true;
            if (value != L"text" && value != L"json")
                return Fail("--log-format needs text or json" + (value.empty() ? "" : ", not " + Quoted(value)));
            command().jsonLog = value == L"json";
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
        // waitSeconds cannot serve as the mark, since "--wait 0" stores the same 0 as no --wait at
        // all.
        if (seenWait)
            return Fail("--wait is given twice");
        seenWait = true;
        std::optional<std::wstring> value = inlineValue;
        // The next argument is tested before index moves: "--wait 30 C:\Payload" takes 30, while a
        // text that is no valid number stays for Run to handle.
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

    // Sorts an argument into one of four: a property when a valid name stands before the first
    // '=', an error when that name is malformed, the payload when none is set yet, and otherwise
    // an unexpected argument.
    void Positional(const std::wstring& argument)
    {
        const size_t equals = argument.find(L'=');
        if (equals != std::wstring::npos && IsPropertyName(argument.substr(0, equals))) {
            const std::wstring name = argument.substr(0, equals);
            // Refusing these names keeps the host's own values, such as those EngineProperties
            // sets, from silently replacing something the user typed.
            for (const ReservedProperty& reserved : kReserved) {
                if (name == reserved.name)
                    return Fail("the property " + Utf8(name) + " is the host's: " + reserved.instead);
            }
            if (name == L"veltoCode") {
                if (const std::string error = CodeError(argument.substr(equals + 1), "veltoCode"); !error.empty())
                    return Fail(error);
            }
            // The value begins after the first '=' and may hold more of them: "A=b=c" stores
            // "b=c", and "A=" stores an empty text.
            command().properties[name] = argument.substr(equals + 1);
            return;
        }
        // Only a path puts a separator or a drive before its '='.
        if (equals != std::wstring::npos && argument.find_first_of(L"\\/:") > equals) {
            // find_first_of returns npos, larger than any position, when there is no separator, so
            // "1x=2" ends here. In "dir\a=b" the separator at 3 comes before the '=' at 5, and the
            // argument goes on as a payload.
            return Fail(Quoted(argument) + " is not a NAME=VALUE property: a NAME begins with a letter or '_' and "
                                           "holds letters, digits, '_' and '.'");
        }
        // An empty argument is refused because an empty payload means that none was given.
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
            Fail(std::string(VerbWord(c.verb)) + " needs a payload folder or file");
    }

    const std::vector<std::wstring>& arguments;
    size_t index = 1;
    bool seenVerbosity = false;
    bool seenLogFormat = false;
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
        // Any help spelling takes a topic, so "--help install" works like "help install";
        // arguments after the topic are ignored.
        if (arguments.size() < 2)
            return Help(std::nullopt);
        const std::optional<Verb> topic = FindVerb(arguments[1]);
        if (!topic)
            return Error("no help on " + Quoted(arguments[1]) + ": not a verb");
        return Help(topic);
    }
    const std::optional<Verb> verb = FindVerb(first);
    if (!verb) {
        // A leading '-' or '/' suggests a switch typed before the verb, so the message explains
        // the order instead of naming an unknown verb.
        if (first.compare(0, 1, L"-") == 0 || first.compare(0, 1, L"/") == 0)
            return Error("the verb comes first: install, reinstall, uninstall or cache");
        return Error("unknown verb " + Quoted(first));
    }
    // This pass comes before the Parser so that "install --bogus --help" shows help instead of an
    // error. It looks at each argument alone, so "--log -h" asks for help too.
    for (size_t i = 1; i < arguments.size(); ++i) {
        if (IsHelpSwitch(arguments[i]))
            return Help(verb);
    }
    return Parser(arguments, *verb).Run();
}

PropertyMap EngineProperties(const HostCommand& command)
{
    // Works on a copy, so the command keeps just what was typed. For a command from the parser the
    // names set here are still free, because Positional refuses them.
    PropertyMap properties = command.properties;
    switch (command.verb) {
    // Caching is handed over as an install; cachePayload, set below, marks the difference.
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

const char* VerbWord(Verb verb)
{
    switch (verb) {
    case Verb::Install: return "install";
    case Verb::Reinstall: return "reinstall";
    case Verb::Uninstall: return "uninstall";
    case Verb::Cache: return "cache";
    case Verb::Recover: return "recover";
    }
    // Reached by a value outside the enumeration; an empty text, unlike null, can still be joined
    // to a message.
    return "";
}

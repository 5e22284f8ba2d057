// What "tevhost --help" and "tevhost help VERB" print.

#include "command_line.h"

#include <string>

namespace {

// The full help and the short usage both print this unchanged under "Usage:", so it carries its
// own indent of two blanks and its last line break. kVerbHelp repeats the verbs' forms without the
// indent; a changed argument has to be edited in both places.
constexpr char kSynopsis[] =
    "  tevhost install   PAYLOAD [NAME=VALUE ...] [--upgrade CODE ...] [--allow-downgrade] [--from-cache]\n"
    "                    [OPTIONS]\n"
    "  tevhost reinstall PAYLOAD [NAME=VALUE ...] [--from-cache] [OPTIONS]\n"
    "  tevhost uninstall PAYLOAD-FOLDER [NAME=VALUE ...] [OPTIONS]\n"
    "  tevhost uninstall --code CODE [NAME=VALUE ...] [OPTIONS]\n"
    "  tevhost cache     PAYLOAD [NAME=VALUE ...] [OPTIONS]\n"
    "  tevhost recover   [--discard] [OPTIONS]\n"
    "  tevhost help [VERB]          (or --help, -h, /? ; VERB --help for one verb)\n";

// Ends with its last line and no blank line behind it; HelpText adds that where another block
// follows.
constexpr char kPayloadText[] =
    "PAYLOAD is a payload folder holding Install.db, or a .zip or .dmg payload\n"
    "file with Install.db beside it.\n";

// The doubled backslashes are C++ escapes: the user reads INSTALLDIR=C:\Tool.
constexpr char kPropertyText[] =
    "NAME=VALUE sets a property of the operation, such as INSTALLDIR=C:\\Tool.\n"
    "Names are case-sensitive; they begin with a letter or '_' and hold letters,\n"
    "digits, '_' and '.'. When a NAME is given twice the later value wins. Quote\n"
    "a value holding blanks for your shell: \"INSTALLDIR=C:\\My Tool\". The host\n"
    "sets installMode, cachePayload and installFromCache from the verb and the\n"
    "options, and TEVHostPath to the copy of itself that the uninstall command\n"
    "of a product registration runs; giving them as NAME=VALUE is refused.\n";

// Adjacent literals join into one string, so a line without its "\n" would run into the next.
// HelpText appends the text rather than using it as a format, so "%TEMP%" prints as written.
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
    "  --log-format text|json\n"
    "                 json writes the log as one JSON object per line, for\n"
    "                 programs: time (UTC), source, level, code, step, text.\n"
    "                 Default text.\n"
    "  --wait [SECONDS]\n"
    "                 when another installation is in progress on this machine,\n"
    "                 wait for it to end (at most SECONDS when given) instead of\n"
    "                 exiting with 1618 at once. This one then runs as if started\n"
    "                 after it: an install of the same payload finds it installed\n"
    "                 (1638). Ctrl-C ends the wait (1602).\n";

// Puts into words what other classes do: ProgressMeter keeps the highest percentage, Console
// prints the tenths and CancelRequest takes the further Ctrl-C. A change there has to be carried
// over here by hand.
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

// The numbers are typed out, not built from the constants in exit_codes.h: kLogFileFailed is 1622
// there and a plain "1622" here. A code added or changed there needs the same edit in this text.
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
    "        uninstall it first), or a newer payload that replaces it is\n"
    "        (--allow-downgrade installs it anyway)\n"
    "  1622  the log file cannot be opened\n"
    "  3010  the operation succeeded, but a file a running program held open is\n"
    "        replaced or deleted only when the machine starts next; tevhost\n"
    "        never restarts it\n";

// One verb's help in pieces, so that HelpText can lay the same text out in two ways: indented
// below the verb's name in the full help, or under headings when one verb is asked for. HelpText
// reads the pointers without a check, so none may be null.
struct VerbHelp {
    Verb verb;
    const char* synopsis;
    // Starts at the left edge with its line breaks set by hand; the full help moves it four
    // columns to the right, so its lines need that much room.
    const char* description;
    // Written with two leading blanks. An empty string stands for a verb without options of its
    // own.
    const char* options;
    const char* example;
};

// The order here is the order of the verbs and of the examples in the full help. A verb without an
// entry would be missing from the full help, and asking for its own help would give just the short
// usage.
constexpr VerbHelp kVerbHelp[] = {
    {Verb::Install,
     "tevhost install PAYLOAD [NAME=VALUE ...] [--upgrade CODE ...] [--allow-downgrade] [--from-cache] [OPTIONS]\n",
     "Installs the payload: runs the steps of its Install.db, records how to undo\n"
     "them in the payload's uninstall database, and rolls everything back when a\n"
     "step fails. INSTALLDIR, when not given, comes from the payload. Each older\n"
     "payload that the payload names as one it replaces (its upgrade codes) and\n"
     "that is installed is uninstalled first, as --upgrade does; when the\n"
     "install fails and rolls back, the older payload is back too. A payload that an\n"
     "installed one replaces is older than it: its install is refused (1638).\n",
     "  --upgrade CODE  the payload code of another older payload that this install\n"
     "                  replaces; it is uninstalled first. Repeat the option for\n"
     "                  several; they are uninstalled in the order given, before\n"
     "                  those the payload names.\n"
     "  --allow-downgrade\n"
     "                  install a payload that an installed, newer one replaces;\n"
     "                  the newer one stays installed.\n"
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

// Puts `columns` blanks before each line that has text: "a\n\nb\n" with 2 becomes "  a\n\n  b\n".
// An empty text stays empty.
std::string Indented(const std::string& text, size_t columns)
{
    std::string result;
    bool lineStart = true;
    for (char c : text) {
        // The blanks wait for a line's first character, so an empty line gets no trailing blanks
        // and the final "\n" leaves no stray indent for whatever is appended next.
        if (lineStart && c != '\n')
            result.append(columns, ' ');
        result += c;
        lineStart = c == '\n';
    }
    return result;
}

} // namespace

// The synopsis alone, with a pointer to the full help. HelpText also answers with it when
// kVerbHelp lacks the verb.
std::string UsageText()
{
    // The sum has to begin with a std::string, since + cannot join two character arrays.
    return std::string("Usage:\n") + kSynopsis + "Run \"tevhost --help\" for everything, with examples.\n";
}

// Without a verb, walks kVerbHelp twice, first for the descriptions and options, then for the
// examples, with the shared blocks around them. With a verb, finds its entry and joins that verb's
// parts to the shared blocks that apply to it.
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
            text += std::string("  ") + VerbWord(help.verb) + "\n";
            text += Indented(help.description, 4);
            // The options text already starts at column 2, so two more line it up with the
            // description at 4: "  --code CODE" becomes "    --code CODE".
            text += Indented(help.options, 2);
            text += "\n";
        }
        text += kOptionsText;
        text += "\n";
        text += kBehaviourText;
        text += "\n";
        text += kExitCodesText;
        text += "\nExamples:\n";
        // Each example ends its own line, so they are joined without a separator.
        for (const VerbHelp& help : kVerbHelp)
            text += help.example;
        return text;
    }
    // The empty case has returned above, so *verb holds a value from here on.
    for (const VerbHelp& help : kVerbHelp) {
        if (help.verb != *verb)
            continue;
        // The indent goes before every line, which matters for uninstall, whose synopsis has two
        // forms on two lines.
        std::string text = "Usage:\n" + Indented(help.synopsis, 2) + "\n" + help.description + "\n";
        // The payload text speaks of Install.db. Uninstall reads an Uninstall.db from a folder or
        // goes by a code, and recover takes no payload.
        if (*verb != Verb::Uninstall && *verb != Verb::Recover)
            text += std::string(kPayloadText) + "\n";
        // Recover is the one verb whose synopsis has no NAME=VALUE.
        if (*verb != Verb::Recover)
            text += std::string(kPropertyText) + "\n";
        // Without this test a verb with no options of its own would show a heading over nothing.
        if (help.options[0] != '\0')
            text += std::string("Options of ") + VerbWord(help.verb) + ":\n" + help.options + "\n";
        text += std::string(kOptionsText) + "\n" + kBehaviourText + "\n" + kExitCodesText;
        // The leading "\n" makes the blank line after the exit codes, whose block ends without
        // one.
        text += std::string("\nExample:\n") + help.example;
        return text;
    }
    // Reached only when no entry of kVerbHelp matched.
    return UsageText();
}

#pragma once

#include "tev/engine.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum class Verb { Install, Reinstall, Uninstall, Cache, Recover };

// One operation as the command line asks for it.
struct HostCommand {
    Verb verb = Verb::Install;
    std::wstring payload;                    // as typed; empty for "uninstall --code"
    std::wstring code;                       // "uninstall --code CODE"
    PropertyMap properties;                  // the NAME=VALUE arguments
    std::vector<std::wstring> upgradeCodes;  // in the order given
    bool allowDowngrade = false;             // install --allow-downgrade
    bool fromCache = false;
    int verbosity = 3;
    std::wstring logFile;                    // empty: the default in the temporary folder
    bool jsonLog = false;                    // --log-format json
    int32_t waitSeconds = 0;                 // --wait: for another operation to end; -1 without limit
    bool discard = false;                    // recover --discard
};

struct ParsedCommandLine {
    enum class Outcome { Run, Help, Error };
    Outcome outcome = Outcome::Error;
    HostCommand command;
    std::optional<Verb> helpVerb;  // Help: the verb asked about, none for the whole program
    std::string error;             // Error: one line naming what is wrong
};

// `arguments` without the program name.
ParsedCommandLine ParseCommandLine(const std::vector<std::wstring>& arguments);

// The properties handed to the engine: the command's own plus those that
// select the mode and the caching variants.
PropertyMap EngineProperties(const HostCommand& command);

// "Install", "Reinstall", "Uninstall" or "Cache", with " from cache" for --from-cache.
std::string OperationName(const HostCommand& command);

// The verb as typed: "install", "reinstall" ...
const char* VerbWord(Verb verb);

// The text of "tevhost --help", of "tevhost help VERB", and the short usage
// printed after a wrong command line (help_text.cpp).
std::string UsageText();
std::string HelpText(std::optional<Verb> verb);

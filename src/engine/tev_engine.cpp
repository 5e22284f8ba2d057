/*
 * Builds and tears down the state of one payload operation. One constructor takes a payload path
 * and starts as an install, the other takes a payload code and starts as an uninstall. Both end in
 * FinishConstruction, which lets the properties override the mode and derives the flags. The
 * destructor deletes the remaining commands before it drops the library entries and closes the
 * database.
 */
#include "engine/tev_engine.h"

#include "commands/command_calls.h"
#include "tev/command.h"

#include <cwchar>

namespace {
const std::wstring kInstallMode = L"installMode";
const std::wstring kReinstall = L"Reinstall";
const std::wstring kUninstall = L"Uninstall";
const std::wstring kPatchPayload = L"patchPayload";
const std::wstring kPayloadCode = L"veltoCode";
const std::wstring kCommonUninstall = L"CommonUninstall";
const std::wstring kInstallFromCache = L"installFromCache";
} // namespace

// Members are initialised in declaration order, whatever this list says: logFilter and logger must
// stay declared before database, which receives the logger.
TEVEngine::TEVEngine(TEVController* controller, LogAppender& logAppender, const std::wstring& payloadLocation,
                     const PropertyMap& properties, const std::vector<std::wstring>& upgradeCodes)
    : controller(controller), logFilter(&logAppender, 0), totalAssetSize(0), currentSequenceNum(0),
      logger(&logFilter), hasPayloadPath(true), payloadPath(payloadLocation), properties(properties),
      upgradeCodes(upgradeCodes), database(logger), mode(Install), rowsProcessed(0), is64BitProcessor(false),
      isPatchPayload(false), isCommonUninstall(false)
{
    FinishConstruction();
}

TEVEngine::TEVEngine(TEVController* controller, LogAppender& logAppender, const std::wstring& payloadCode,
                     const PropertyMap& properties)
    : controller(controller), logFilter(&logAppender, 0), totalAssetSize(0), currentSequenceNum(0),
      logger(&logFilter), hasPayloadPath(false), payloadCode(payloadCode), properties(properties),
      database(logger), mode(Uninstall), rowsProcessed(0), is64BitProcessor(false), isPatchPayload(false),
      isCommonUninstall(false)
{
    FinishConstruction();
}

// Mode, payload code and patch flag, in this order: the mode is read before
// the second form stores "veltoCode", the patch flag after.
void TEVEngine::FinishConstruction()
{
    const std::wstring requested = properties.GetProperty(kInstallMode);
    // The comparison is case-sensitive, and any other value keeps the mode the constructor chose.
    if (requested == kReinstall)
        mode = Reinstall;
    else if (requested == kUninstall)
        mode = Uninstall;
    if (!hasPayloadPath) {
        properties.SetProperty(kPayloadCode, payloadCode);
        isCommonUninstall = payloadCode == kCommonUninstall;
    }
    std::wstring ignored;
    // Only the presence of the property counts: "patchPayload" set to "0" still marks a patch
    // payload.
    isPatchPayload = properties.LookupProperty(kPatchPayload, ignored);
}

TEVEngine::~TEVEngine()
{
    // logFilter is a member and outlives this body, so it can still be handed to DeleteCommand.
    for (auto command = performedCommands.rbegin(); command != performedCommands.rend(); ++command)
        DeleteCommand(*command, logFilter);
    performedCommands.clear();
    initializedLibraries.clear();
    commandLibraries.clear();
    currentCommandId.clear();
    database.Close();
}

bool TEVEngine::UnusedSlot2(std::wstring&, std::wstring&)
{
    return false;
}

bool TEVEngine::UnusedSlot3()
{
    return false;
}

int TEVEngine::GetInstallFromCache()
{
    std::wstring value;
    if (!properties.LookupProperty(kInstallFromCache, value))
        return 0;
    // Parsing stops at the first character that is no digit: "12abc" gives 12 and "abc" gives 0,
    // which the caller cannot tell from an absent property.
    return static_cast<int>(std::wcstol(value.c_str(), nullptr, 10));
}

TEVEngineWin::~TEVEngineWin() = default;

// Uninstalling a payload, and the older payloads an install replaces.

#include "engine/tev_engine.h"

#include "database/payload_database.h"
#include "filesystem/file_operations.h"
#include "filesystem/path.h"
#include "logging/message_codes.h"
#include "logging/messages.h"

bool TEVEngine::UninstallPayload()
{
    std::wstring path = payloadPath;
    if (hasPayloadPath) {
        path = FileSystemPath(path).Append(L"Uninstall.db").GetPath();
    } else {
        std::wstring code;
        GetPayloadCode(code, true);
        // A folder that cannot be made or protected (reported there) is
        // no sign that nothing is installed: the uninstall fails.
        if (!code.empty() && !MakeUninstallDatabasePath(code, path, logger))
            return false;
    }
    if (!IsSoundDatabase(path))
        return false;
    return RunSequence(path);
}

bool TEVEngine::SetPayloadCode(const std::wstring& code)
{
    payloadCode = code;
    properties.SetProperty(L"veltoCode", code);
    return true;
}

// Each older payload is uninstalled in the mode Uninstall under its own
// code, so that everything asking for the payload code during its run gets
// the older payload's. Mode and code are restored however the loop ends.
bool TEVEngine::UpgradeOlderPayloads()
{
    if (upgradeCodes.empty())
        return true;
    CloseDatabase();
    const std::wstring saved = payloadCode;
    mode = Uninstall;
    bool result = true;
    for (const std::wstring& code : upgradeCodes) {
        logger->LogMessageWide(level::kDetail, text::kUpgradePrefix + code + text::kUpgradeSuffix);
        if (code == saved) {
            logger->LogMessage(level::kHandled, text::kUpgradeCodeIsPayloadCode);
            result = false;
            break;
        }
        const std::wstring notFound = text::kUpgradeDatabaseMissingPrefix + code + text::kUpgradeDatabaseMissingSuffix;
        std::wstring path;
        if (!MakeUninstallDatabasePath(code, path, logger)) {
            logger->LogMessageWide(level::kDetail, notFound);
            result = false;
            break;
        }
        if (!Exists(FileSystemPath(path))) {
            logger->LogMessageWide(level::kDetail, notFound);
            continue;
        }
        if (!IsSoundDatabase(path)) {
            result = false;
            break;
        }
        result = SetPayloadCode(code);
        result = RunSequence(path);
        if (!result)
            break;
    }
    mode = Install;
    payloadCode = saved;
    properties.SetProperty(L"veltoCode", saved);
    return result;
}

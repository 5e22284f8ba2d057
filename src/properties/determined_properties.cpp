/*
 * Fills the property map with the payload path, a default language and one folder per determined
 * name, then expands the stored values, so the folders must be recorded before expansion starts.
 */
#include "engine/tev_engine.h"

#include "common/strings.h"
#include "logging/message_codes.h"
#include "logging/messages.h"
#include "properties/folder_tokens.h"

bool TEVEngineWin::SetPayloadProperty()
{
    if (hasPayloadPath)
        properties.SetProperty(L"TEV_PAYLOAD", payloadPath);
    return true;
}

// Undeterminable folders are recorded as "<<ERROR>>" and reported here; they
// fail only the strings that name them, when those are expanded.
bool TEVEngineWin::SetDeterminedProperties()
{
    logger->LogMessage(level::kDetail, text::kSettingDeterminedProperties);
    SetPayloadProperty();
    if (properties.GetProperty(L"installLanguage").empty())
        properties.SetProperty(L"installLanguage", L"en_US");
    for (const std::wstring& name : DeterminedFolderTokenNames())
        DetermineFolderToken(name);
    properties.ExpandAllProperties();
    return true;
}

bool TEVEngine::DetermineFolderToken(const std::wstring& name)
{
    std::wstring value;
    // A value already present is kept, even an empty one, so a folder set beforehand wins over the
    // system's.
    if (properties.LookupProperty(name, value))
        return true;
    // With is64BitProcessor set, the folder comes from the 64-bit map instead of the local shell.
    if (ResolveFolderToken(L"[" + name + L"]", value, !is64BitProcessor)) {
        properties.SetProperty(name, value);
        return true;
    }
    properties.SetProperty(name, kUndeterminedFolder);
    logger->LogCode(level::kCommand, code::DW062, text::kNoFolderForTokenPrefix + WideToUtf8(name));
    return false;
}

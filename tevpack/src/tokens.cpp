/*
 * Finds and expands [NAME] tokens and knows which names need no declaration. FindTokens only lists
 * tokens, for checking them with IsKnownToken, while ExpandTokens rewrites the text. Names are
 * compared exactly, letter case included.
 */
#include "tokens.h"

namespace tevpack {

std::vector<Token> FindTokens(const std::string& text)
{
    std::vector<Token> tokens;
    size_t position = 0;
    while (true) {
        const size_t open = text.find('[', position);
        if (open == std::string::npos)
            break;
        const size_t close = text.find(']', open + 1);
        if (close == std::string::npos)
            break;
        // "a[B]c[D]" gives B at offset 1 and D at offset 5; "[a[b]" gives the single name "a[b".
        tokens.push_back({open, text.substr(open + 1, close - open - 1)});
        position = close + 1;
    }
    return tokens;
}

const std::set<std::string>& EngineProperties()
{
    static const std::set<std::string> names = {
        // Folders the engine determines.
        "VeltoCommon", "VeltoProgramFiles", "Common", "ProgramFiles", "SharedApplicationData", "SharedDocuments",
        "Utilities", "StartMenu", "StartMenuSubFolder", "FontsFolder", "System32Folder", "UserRoamingAppData",
        "UserHome", "UserDocuments", "UserLocalAppData", "UserFavorites", "UserPictures", "UserTemplates",
        "_KELDHome",
        // Set by the engine during an operation.
        "TEV_PAYLOAD", "TEV_ASSETS", "TEV_ASSETS1", "TEV_ASSETS2", "installLanguage", "veltoCode", "INSTALLDIR",
        // Given by the host.
        "installMode", "cachePayload", "installFromCache", "patchPayload", "ProcessorFamily",
        "StartMenuProgramsSubFolder", "INSTALLDIR_Changed", "TEVHostPath"};
    return names;
}

bool IsKnownToken(const std::string& name, const std::set<std::string>& declared)
{
    return name == "~" || EngineProperties().count(name) != 0 || declared.count(name) != 0;
}

std::string ExpandTokens(std::string text, const std::vector<std::pair<std::string, std::string>>& values)
{
    size_t position = 0;
    // The limit ends values that refer to themselves, such as A = "[A]". An unknown token uses up
    // a pass as well.
    for (int passes = 32; passes > 0; --passes) {
        const size_t open = text.find('[', position);
        if (open == std::string::npos)
            break;
        const size_t close = text.find(']', open + 1);
        if (close == std::string::npos)
            break;
        const std::string name = text.substr(open + 1, close - open - 1);
        const std::string* value = nullptr;
        // The search runs to the end, so the last of several equal keys wins.
        for (const auto& [key, given] : values) {
            if (key == name)
                value = &given;
        }
        if (value) {
            text.replace(open, close - open + 1, *value);
            // Starting over lets a value bring in tokens: with A = "[B]\x" and B = "C:", "[A]"
            // becomes "[B]\x" and then "C:\x".
            position = 0;
        } else {
            // Moves past the "[" alone, so a token inside an unknown one is still tried: with B =
            // "x", "[a[B]" becomes "[ax".
            position = open + 1;
        }
    }
    return text;
}

} // namespace tevpack

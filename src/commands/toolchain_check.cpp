// Command libraries and the engine share the standard library's objects and
// call each other's virtual functions, so a library built with another
// toolchain would fail in ways no message explains. Each library is checked
// once per operation, before it is handed anything.

#include "engine/tev_engine.h"

#include "commands/command_calls.h"
#include "libraries/library_manager.h"
#include "logging/message_codes.h"
#include "logging/messages.h"
#include "tev/engine.h"
#include "tev/library.h"

namespace {

// A tag longer than this is not one of ours, however it ends.
constexpr size_t kMaxTagLength = 256;

std::string TagText(const char* tag)
{
    std::string text;
    if (tag == nullptr)
        return "(null)";
    while (text.size() < kMaxTagLength && tag[text.size()] != '\0')
        text += tag[text.size()];
    return text;
}

} // namespace

const char* TEVEngineToolchainTag()
{
    return TEV_TOOLCHAIN_TAG;
}

bool TEVEngine::LibraryToolchainAgrees(const std::string& libraryFile)
{
    if (const auto known = toolchainVerdicts.find(libraryFile); known != toolchainVerdicts.end())
        return known->second;
    const auto tagOf = ProcedureAs<TEVLibraryToolchainTagFunction>(
        LibraryManager::instance().getProcedure(libraryFile, kTEVLibraryToolchainTagName));
    bool agrees = true;
    if (tagOf == nullptr) {
        logger->LogCodeFormat(level::kProgress, code::DS072, text::kNoToolchain, libraryFile.c_str(),
                              TEVEngineToolchainTag());
    } else {
        const char* tag = nullptr;
        std::string reason;
        const bool answered = CallGuarded([&] { tag = tagOf(); }, reason);
        const std::string text =
            answered ? TagText(tag) : "(" + std::string(kTEVLibraryToolchainTagName) + " threw" + reason + ")";
        agrees = answered && text == TEVEngineToolchainTag();
        if (!agrees)
            logger->LogCodeFormat(level::kHandled, code::DS071, text::kToolchainRefused, libraryFile.c_str(),
                                  currentCommandId.c_str(), text.c_str(), TEVEngineToolchainTag());
    }
    toolchainVerdicts[libraryFile] = agrees;
    return agrees;
}

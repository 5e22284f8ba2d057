#include "properties/x64_tokens.h"

namespace {
PropertyMap x64TokenMap;
} // namespace

PropertyMap& X64TokenMap()
{
    return x64TokenMap;
}

// Placeholder until the 64-bit resolver is run from here: without a run the
// map stays empty, as it does when no resolver can be started.
bool LoadX64Tokens()
{
    return !x64TokenMap.empty();
}

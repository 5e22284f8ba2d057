#pragma once

#include "common/property_map.h"

// Folders of the 64-bit system by token text with brackets, filled by the
// first successful run of the 64-bit resolver in this process.
PropertyMap& X64TokenMap();

// Fills X64TokenMap when the process runs under WOW64 and the map is empty;
// true when the map holds at least one entry.
bool LoadX64Tokens();

#pragma once

#include "tev/property_map.h"

#include <string>

// Folders of the 64-bit system by token text with brackets, filled by the
// first successful run of the 64-bit resolver in this process.
PropertyMap& X64TokenMap();

// Runs the 64-bit resolver, found beside the engine or in its
// resources\libraries folder, when the process runs under WOW64 and the map
// is empty; true when the map holds at least one entry. Never logs.
bool LoadX64Tokens();

// Runs the resolver named by `quotedPath` (its full path between double
// quotes), waits for it and adds the records of its output file to
// X64TokenMap; a key already there keeps its value. The output file lies in
// a folder of its own, created for the run in the user's temporary folder
// and removed after it; without a temporary folder the resolver is not run.
void RunTokenResolver(const std::wstring& quotedPath);

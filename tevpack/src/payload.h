#pragma once

#include "conditions.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tevpack {

// A payload as Install.db and its assets will hold it, compiled from a
// manifest and not yet written.

struct CommandTable {
    std::string command;  // the command ID, also the table's name
    std::string library;  // without ".dll"
    int number = 0;
    std::vector<std::string> columns;  // after sequenceNum
};

struct StepRow {
    int sequence = 0;
    std::string command;
    int condition = 0;  // 0: always
    std::vector<std::string> values;
};

struct ConditionRow {
    int number = 0;
    Comparison comparison;
    int next = 0;
    std::string join;  // && or ||, empty at the end of a chain
};

struct AssetFile {
    std::filesystem::path source;
    std::string entry;  // its name in the archive
    uint64_t size = 0;
};

struct AssetPlan {
    std::string name;  // the archive is name + ".zip"
    int kind = 2;      // 1: extracted on the installation folder's volume
    bool isProtected = false;
    bool zstd = false;   // else deflate
    int zstdLevel = 19;
    std::vector<AssetFile> files;

    std::string FileName() const { return name + ".zip"; }
    uint64_t Size() const;
    int Flags() const { return (kind == 1 ? 1 : 0) | (isProtected ? 2 : 0); }
};

struct Payload {
    std::string code;
    std::vector<std::pair<std::string, std::string>> properties;  // in table order
    std::vector<AssetPlan> assets;
    std::vector<CommandTable> commands;  // sorted by command ID
    std::vector<StepRow> steps;
    std::vector<ConditionRow> conditions;
    // What the build reads: the manifest, and each source file or folder
    // as the manifest names it. No output may lie over one of them.
    std::vector<std::filesystem::path> inputs;
};

// The key of protected assets: the payload code's ASCII letters and digits.
std::string AssetKey(const std::string& code);

} // namespace tevpack

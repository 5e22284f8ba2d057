#pragma once

// The manifest compiler's parts, shared by manifest.cpp (the payload,
// properties, libraries, assets and install folders), manifest_files.cpp
// ([[files]]) and manifest_steps.cpp ([[registry]] and [[steps]]).

#include "diagnostics.h"
#include "payload.h"

#include <toml++/toml.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tevpack::manifest_internal {

const std::vector<CommandTable>& StandardCommands();
// Columns of the standard commands that hold a number: empty means 0.
bool IsNumberColumn(const std::string& column);
// Columns of the standard commands that may be left out: empty means the
// command's own default.
bool IsOptionalColumn(const std::string& command, const std::string& column);
std::string Lower(std::string text);
bool IsRegistryRoot(const std::string& root);
bool IsRegistryType(const std::string& type);
bool IsName(const std::string& name);
Location At(const toml::node& node);
// The column of the character at `offset` of a one-line string value.
Location Inside(const toml::node& node, size_t offset, const std::vector<std::string>& lines);
std::string Join(const std::vector<std::string>& parts, const char* separator);
// A path as Windows compares it: backslashes, no trailing one, letter case ignored.
std::string PathKey(const std::string& path);
bool IsUnder(const std::string& path, const std::string& folder);
std::string Parent(const std::string& path);

// One manifest read into one Payload: each section reports its own faults
// and goes on, so that a run names all of them.
class Compiler {
public:
    Compiler(const std::filesystem::path& manifest, Diagnostics& diagnostics)
        : manifest(manifest), base(manifest.parent_path()), diagnostics(diagnostics)
    {
    }

    std::optional<Payload> Run();

private:
    struct Asset {
        AssetPlan plan;
        Location at;
    };
    struct Target {
        Location at;
        std::string target;
    };
    // A [[files]] table's keys, read and checked.
    struct FileGroup {
        std::string source;      // "/" between names
        std::string to;          // "\\" between names, no trailing one
        std::optional<std::string> as;
        AssetPlan* plan;
        int condition;
    };
    using SourceFiles = std::vector<std::pair<std::filesystem::path, std::string>>;  // source, target

    std::filesystem::path manifest;
    std::filesystem::path base;
    Diagnostics& diagnostics;
    toml::table root;
    std::vector<std::string> lines;  // of the manifest, for columns inside strings
    Payload payload;
    std::set<std::string> declared;
    std::map<std::string, Asset> assets;
    std::vector<std::string> installFolders;
    // Where sources may lie, resolved: the manifest's folder and the roots
    // it names.
    std::vector<std::filesystem::path> sourceRoots;
    std::map<std::string, Target> targets;   // by PathKey
    std::map<std::string, Target> entries;   // by lower-case entry name
    std::set<std::string> createdFolders;    // by PathKey, by unconditional steps
    std::map<std::string, CommandTable> commands;
    std::map<std::string, CommandTable> libraryCommands;
    std::map<std::string, int> chains;       // described chain -> its first condition number

    void Error(Location at, std::string message) { diagnostics.Error(at, std::move(message)); }
    void Warning(Location at, std::string message) { diagnostics.Warning(at, std::move(message)); }

    const toml::table* Section(const char* name);
    bool Keys(const toml::table& table, const std::string& what, const std::set<std::string>& allowed);
    std::optional<std::string> Text(const toml::table& table, const char* key, const std::string& what,
                                    bool required);
    std::optional<std::string> Value(const toml::node& node, const std::string& what);
    void CheckTokens(const toml::node& node, const std::string& text);
    bool CheckAbsolute(const toml::node& node, const std::string& path, const std::string& what);
    int Condition(const toml::table& table);
    void AddStep(const std::string& command, int condition, std::vector<std::string> values);
    const CommandTable& UseCommand(const CommandTable& command);

    void ReadPayload();
    void ReadProperties();
    void ReadLibraries();
    void ReadAssets();
    void ReadFolders();
    void ReadSources();
    void ReadFiles();
    void ReadFileGroup(const toml::table& group);
    std::optional<FileGroup> ReadFileGroupKeys(const toml::table& group);
    std::vector<std::string> IncludePatterns(const toml::table& group);
    // The group's files and their targets; false when its source cannot be packed.
    bool ListFileGroup(const toml::table& group, const FileGroup& read, SourceFiles& files);
    void AddFolderSteps(const FileGroup& read, const SourceFiles& files);
    void AddInstallSteps(const Location& at, const FileGroup& read, const SourceFiles& files);
    // Whether the source `path` (resolved) may be packed: below the
    // manifest's folder or a root of [sources]; reported at `node` if not.
    bool SourceAllowed(const toml::node& node, const std::string& source, const std::filesystem::path& path);
    void ReadRegistry();
    void ReadSteps();
    void Finish();
};

} // namespace tevpack::manifest_internal

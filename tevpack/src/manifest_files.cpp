#include "compiler.h"
#include "file_set.h"
#include "manifest.h"
#include "path_checks.h"
#include "utf8_path.h"
#include "windows_names.h"

#include <algorithm>

namespace tevpack::manifest_internal {

// A source outside the manifest's folder is packed only when the manifest
// names its folder: a stray "..", an absolute path or a link out of the
// folder would otherwise pack files the author never meant to hand out.
void Compiler::ReadSources()
{
    sourceRoots.push_back(ResolvedPath(base));
    const toml::table* table = Section("sources");
    if (!table)
        return;
    Keys(*table, "[sources]", {"roots"});
    const toml::node* node = table->get("roots");
    const toml::array* list = node ? node->as_array() : nullptr;
    if (node && !list)
        Error(At(*node), "'roots' must be a list of folders, such as [\"../shared\"]");
    for (size_t i = 0; list && i < list->size(); ++i) {
        const toml::node& item = *list->get(i);
        std::error_code error;
        const std::filesystem::path folder =
            item.is_string() ? base / PathFromUtf8(item.as_string()->get()) : std::filesystem::path();
        if (!item.is_string() || !std::filesystem::is_directory(folder, error))
            Error(At(item), "a root must name an existing folder, relative to the manifest's folder or absolute");
        else
            sourceRoots.push_back(ResolvedPath(folder));
    }
}

bool Compiler::SourceAllowed(const toml::node& node, const std::string& source, const std::filesystem::path& path)
{
    const std::filesystem::path resolved = ResolvedPath(path);
    for (const std::filesystem::path& folder : sourceRoots) {
        if (AtOrBelow(resolved, folder))
            return true;
    }
    Error(At(node), "'" + source + "' lies outside the manifest's folder (as " + Utf8(resolved)
                        + "); name its folder in [sources] roots to pack it");
    return false;
}

void Compiler::ReadFiles()
{
    const toml::node* node = root.get("files");
    if (!node)
        return;
    const toml::array* groups = node->as_array();
    if (!groups || !groups->is_array_of_tables()) {
        Error(At(*node), "files are given as [[files]] tables");
        return;
    }
    for (size_t i = 0; i < groups->size(); ++i)
        ReadFileGroup(*groups->get(i)->as_table());
}

// One [[files]] table: its keys checked, its files listed, a
// CreateDirectory step for each folder they need and an InstallFile step
// for each file. Each part reports its own faults; a group whose target or
// source cannot be read adds no step.
void Compiler::ReadFileGroup(const toml::table& group)
{
    const std::optional<FileGroup> read = ReadFileGroupKeys(group);
    if (!read)
        return;
    SourceFiles files;
    if (!ListFileGroup(group, *read, files))
        return;

    bool inside = installFolders.empty();
    for (const std::string& folder : installFolders)
        inside = inside || IsUnder(read->to, folder);
    if (!inside)
        Warning(At(*group.get("to")), "'" + read->to + "' lies outside every folder of [install] folders; add the "
                                      "folder there if the payload is meant to install into it");

    // Names of the source's own files: whatever the build machine allows.
    for (auto each = files.begin(); each != files.end();) {
        if (const std::string fault = TargetPathFault(each->second); !fault.empty()) {
            Error(At(*group.get("source")), "the file '" + Utf8(each->first) + "' cannot be installed as '"
                                                + each->second + "': " + fault);
            each = files.erase(each);
        } else {
            ++each;
        }
    }
    AddFolderSteps(*read, files);
    AddInstallSteps(At(group), *read, files);
}

std::optional<Compiler::FileGroup> Compiler::ReadFileGroupKeys(const toml::table& group)
{
    const std::string what = "[[files]]";
    Keys(group, what, {"source", "include", "to", "as", "asset", "condition"});
    // Sources and patterns read alike on every system: "/" or "\\" between names.
    auto source = Text(group, "source", what, true);
    if (source)
        std::replace(source->begin(), source->end(), '\\', '/');
    auto to = Text(group, "to", what, true);
    const auto assetName = Text(group, "asset", what, true);
    auto as = Text(group, "as", what, false);
    if (as)
        std::replace(as->begin(), as->end(), '/', '\\');
    const int condition = Condition(group);
    if (as)
        CheckTokens(*group.get("as"), *as);
    if (!source || !to || !assetName)
        return std::nullopt;
    std::replace(to->begin(), to->end(), '/', '\\');
    while (to->size() > 1 && to->back() == '\\')
        to->pop_back();
    CheckTokens(*group.get("to"), *to);
    if (!CheckAbsolute(*group.get("to"), *to, "target folder"))
        return std::nullopt;
    if (const std::string fault = TargetPathFault(*to); !fault.empty()) {
        Error(At(*group.get("to")), "the target folder '" + *to + "' cannot be installed: " + fault);
        return std::nullopt;
    }
    if (const std::string fault = as ? TargetPathFault("[X]\\" + *as) : std::string(); !fault.empty()) {
        Error(At(*group.get("as")), "the name '" + *as + "' cannot be installed: " + fault);
        return std::nullopt;
    }
    const auto asset = assets.find(*assetName);
    if (asset == assets.end()) {
        Error(At(*group.get("asset")), "no asset '" + *assetName + "': declare it as [assets." + *assetName + "]");
        return std::nullopt;
    }
    return FileGroup{*source, *to, as, &asset->second.plan, condition};
}

std::vector<std::string> Compiler::IncludePatterns(const toml::table& group)
{
    const toml::node* include = group.get("include");
    if (!include)
        return {"**"};
    std::vector<std::string> patterns;
    const toml::array* list = include->as_array();
    for (size_t i = 0; list && i < list->size(); ++i) {
        if (list->get(i)->is_string()) {
            patterns.push_back(list->get(i)->as_string()->get());
            std::replace(patterns.back().begin(), patterns.back().end(), '\\', '/');
        }
    }
    if (!list || patterns.size() != list->size() || patterns.empty())
        Error(At(*include), "'include' must be a list of patterns in quotes, such as [\"bin/**\", "
                            "\"!**/*.pdb\"]");
    return patterns;
}

bool Compiler::ListFileGroup(const toml::table& group, const FileGroup& read, SourceFiles& files)
{
    namespace fs = std::filesystem;
    const std::string& source = read.source;
    const fs::path path = base / PathFromUtf8(source);
    payload.inputs.push_back(path);
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (fs::is_symlink(status)) {
        Error(At(*group.get("source")), "'" + source + "' is a link; tevpack packs files and folders, not links: "
                                        "name what it links to");
        return false;
    }
    if (fs::exists(status) && !SourceAllowed(*group.get("source"), source, path))
        return false;
    if (fs::is_regular_file(status)) {
        if (group.get("include"))
            Error(At(*group.get("include")), "'include' chooses files of a folder; '" + source + "' is a file");
        files.push_back({path, read.to + "\\" + (read.as ? *read.as : Utf8(path.filename()))});
        return true;
    }
    if (!fs::is_directory(status)) {
        Error(At(*group.get("source")), "'" + source + "' does not exist (relative to the manifest's folder)");
        return false;
    }
    if (read.as)
        Error(At(*group.get("as")), "'as' renames a single file; '" + source + "' is a folder");
    const FileSetResult found = CollectFiles(path, IncludePatterns(group));
    for (const std::string& pattern : found.unmatched) {
        if (pattern[0] == '!')
            Warning(At(*group.get("include")), "pattern '" + pattern + "' excludes no file of '" + source + "'");
        else
            Error(group.get("include") ? At(*group.get("include")) : At(*group.get("source")),
                  "pattern '" + pattern + "' matches no file in '" + source + "'");
    }
    if (found.files.empty() && found.unmatched.empty())
        Error(At(*group.get("source")), "no file of '" + source + "' is chosen");
    for (const std::string& file : found.files) {
        std::string relative = file;
        std::replace(relative.begin(), relative.end(), '/', '\\');
        files.push_back({path / PathFromUtf8(file), read.to + "\\" + relative});
    }
    return true;
}

void Compiler::AddFolderSteps(const FileGroup& read, const SourceFiles& files)
{
    std::vector<std::string> folders;
    for (const auto& [file, target] : files) {
        for (std::string folder = Parent(target); !folder.empty() && IsUnder(folder, read.to);
             folder = Parent(folder)) {
            if (!createdFolders.count(PathKey(folder)))
                folders.push_back(folder);
        }
    }
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    for (const std::string& folder : folders) {
        if (read.condition == 0)
            createdFolders.insert(PathKey(folder));
        AddStep(UseCommand(*FindStandardCommand("CreateDirectory")).command, read.condition, {folder});
    }
}

void Compiler::AddInstallSteps(const Location& at, const FileGroup& read, const SourceFiles& files)
{
    AssetPlan& plan = *read.plan;
    const std::string assetsToken = plan.kind == 1 ? "[TEV_ASSETS1]" : "[TEV_ASSETS2]";
    for (const auto& [file, target] : files) {
        const auto [previous, added] = targets.emplace(PathKey(target), Target{at, target});
        if (!added) {
            Error(at, "two files for the target '" + target + "': this one and the one of line "
                          + std::to_string(previous->second.at.line));
            continue;
        }
        // The entry is named after the target, which is unique in the payload
        // and therefore in the folder every asset of a kind extracts into.
        std::string entry;
        for (char c : target) {
            if (c == '\\')
                entry += '/';
            else if (c != '[' && c != ']' && c != ':')
                entry += c;
        }
        entry.erase(0, entry.find_first_not_of('/'));
        const auto [clash, fresh] = entries.emplace(Lower(entry), Target{at, target});
        if (!fresh) {
            Error(at, "the targets '" + target + "' and '" + clash->second.target + "' differ only in brackets; "
                                                                                     "give one another name");
            continue;
        }
        std::error_code sizeError;
        const uint64_t size = std::filesystem::file_size(file, sizeError);
        if (sizeError) {
            Error(at, "cannot read '" + Utf8(file) + "': " + sizeError.message());
            continue;
        }
        plan.files.push_back({file, entry, size});
        std::string extracted = assetsToken + "\\" + entry;
        std::replace(extracted.begin(), extracted.end(), '/', '\\');
        AddStep(UseCommand(*FindStandardCommand("InstallFile")).command, read.condition,
                {extracted, target, plan.kind == 1 ? "1" : "0"});
    }
}
} // namespace tevpack::manifest_internal

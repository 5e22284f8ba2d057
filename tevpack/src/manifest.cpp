#include "manifest.h"

#include "compiler.h"
#include "tev/std_commands.h"
#include "tokens.h"
#include "utf8_path.h"
#include "windows_names.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace tevpack {

uint64_t AssetPlan::Size() const
{
    uint64_t total = 0;
    for (const AssetFile& file : files)
        total += file.size;
    return total;
}

// Keeps the ASCII letters and digits of the code in their order and case: "{Ab-12}" gives "Ab12".
// A code without them gives an empty key, which ReadAssets reports for a protected asset.
std::string AssetKey(const std::string& code)
{
    std::string key;
    for (char c : code) {
        // isalnum depends on the locale and may accept bytes of other characters; the second test
        // keeps the key the same everywhere.
        if (std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80)
            key += c;
    }
    return key;
}

namespace manifest_internal {

// The numbers and the order of the columns come from the library's own
// header, so that a payload names them as the library reads them.
const std::vector<CommandTable>& StandardCommands()
{
    using namespace stdcommands;
    // Each constant is a position in a column list below, counted from 0: kWriteValue is 4, and
    // "value" is the fifth column of RegistryWrite. If the library's header moves one of these
    // columns, the build stops here, before a payload can name its columns wrongly.
    static_assert(kInstallMode == 2 && kDeleteDirectoryRecursive == 1 && kWriteValue == 4 && kDeleteFlag == 3,
                  "the column names below follow the library's columns");
    static_assert(kProductHelp == 8 && kEnvironmentSeparator == 4 && kShortcutDescription == 6
                      && kRunProgramHidden == 8,
                  "the column names below follow the library's columns");
    // Static, so the entries stay in place for the whole run and FindStandardCommand may hand out
    // pointers to them.
    static const std::vector<CommandTable> commands = {
        {"CreateDirectory", "TEVStdCommands", kCreateDirectory, {"path"}},
        {"InstallFile", "TEVStdCommands", kInstallFile, {"source", "target", "mode"}},
        {"InstallFolder", "TEVStdCommands", kInstallFolder, {"source", "target", "mode"}},
        {"DeleteFile", "TEVStdCommands", kDeleteFile, {"path"}},
        {"DeleteDirectory", "TEVStdCommands", kDeleteDirectory, {"path", "recursive"}},
        {"RegistryWrite", "TEVStdCommands", kRegistryWrite, {"root", "key", "name", "type", "value"}},
        {"RegistryDeleteV2", "TEVStdCommands", kRegistryDeleteV2, {"root", "key", "name", "flag"}},
        {"RegisterProduct", "TEVStdCommands", kRegisterProduct,
         {"scope", "code", "name", "version", "publisher", "location", "size", "icon", "help"}},
        {"EnvironmentVariable", "TEVStdCommands", kEnvironmentVariable,
         {"scope", "name", "value", "action", "separator"}},
        {"CreateShortcut", "TEVStdCommands", kCreateShortcut,
         {"path", "target", "arguments", "folder", "icon", "iconIndex", "description"}},
        {"RunProgram", "TEVStdCommands", kRunProgram,
         {"program", "arguments", "folder", "when", "rollbackProgram", "rollbackArguments", "exitCodes", "timeout",
          "hidden"}},
    };
    return commands;
}

// Goes by the column's name alone, whatever command it belongs to.
bool IsNumberColumn(const std::string& column)
{
    return column == "mode" || column == "recursive" || column == "flag";
}

// The map lists the columns that must be given, so a column is optional when its command is in the
// map and the column is not in its set. For CreateShortcut "icon" is optional and "path" is not. A
// command that is not in the map, such as InstallFile, has no optional column.
bool IsOptionalColumn(const std::string& command, const std::string& column)
{
    static const std::map<std::string, std::set<std::string>> required = {
        {"RegisterProduct", {"scope", "name"}},
        {"EnvironmentVariable", {"scope", "name", "value"}},
        {"CreateShortcut", {"path", "target"}},
        {"RunProgram", {"program"}},
    };
    const auto found = required.find(command);
    return found != required.end() && found->second.count(column) == 0;
}

} // namespace manifest_internal

namespace {

// Property names the compiler writes itself.
const std::set<std::string> kComputedProperties = {"veltoCode",   "TotalSize",      "UninstallSeq",
                                                   "ProductName", "ProductVersion", "UpgradeCodes"};
// Properties whose values the host gives for each operation: the hosts
// pass a payload's defaults of every other property, but never of these.
const std::set<std::string> kHostChosenProperties = {"installMode",  "cachePayload",       "installFromCache",
                                                     "patchPayload", "INSTALLDIR_Changed", "UninstallDBTemplatePath",
                                                     "TEVHostPath"};

} // namespace

namespace manifest_internal {


std::string Lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Upper and lower case matter here, unlike in IsRegistryRoot: "reg_sz" is not accepted.
bool IsRegistryType(const std::string& type)
{
    static const std::set<std::string> types = {"REG_SZ",    "REG_EXPAND_SZ", "REG_DWORD",
                                                "REG_QWORD", "REG_MULTI_SZ",  "REG_BINARY"};
    return types.count(type) != 0;
}

bool IsRegistryRoot(const std::string& root)
{
    static const std::set<std::string> roots = {"hklm", "hkcu", "hkcr", "hku", "hkey_local_machine",
                                                "hkey_current_user", "hkey_classes_root", "hkey_users"};
    return roots.count(Lower(root)) != 0;
}

// Accepts "_a.b1" but not "1a" or ".a". The empty name is refused first, so that name[0] may be
// read.
bool IsName(const std::string& name)
{
    if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_'))
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
    });
}

// toml++ counts lines and columns from 1 and uses 0 for a node without a source, just as Location
// does.
Location At(const toml::node& node)
{
    const toml::source_region& source = node.source();
    return {static_cast<int>(source.begin.line), static_cast<int>(source.begin.column)};
}

// The column of the character at `offset` of a one-line string value,
// found by walking the value's source text: an escape such as \\ is one
// character of the value but several of the line. The string's own start
// stands for anything else.
Location Inside(const toml::node& node, size_t offset, const std::vector<std::string>& lines)
{
    Location at = At(node);
    const toml::source_region& source = node.source();
    // A value without a known place, one that spans several lines and one beyond the stored lines
    // all keep the start of the string as their place.
    if (at.line <= 0 || source.begin.line != source.end.line || static_cast<size_t>(at.line) > lines.size())
        return at;
    const std::string& line = lines[at.line - 1];
    size_t column = static_cast<size_t>(at.column) - 1;  // the opening quote
    if (column >= line.size())
        return at;
    const char quote = line[column];
    const bool basic = quote == '"';
    // A string in triple quotes may also stand on one line; its text then begins three characters
    // after the start and not one.
    column += line.compare(column, 3, std::string(3, quote)) == 0 ? 3 : 1;
    // Take the source "C:\\[X]" with its opening quote in column 8. The token's offset in the
    // value is 3; the walk passes C, the colon and the escape of two columns, and ends at column
    // 13, where the bracket stands.
    for (size_t consumed = 0; consumed < offset && column < line.size(); ++consumed) {
        // Only strings in double quotes have escapes; in single quotes a backslash is a character
        // like others.
        if (basic && line[column] == '\\' && column + 1 < line.size()) {
            const char kind = line[column + 1];
            column += kind == 'u' ? 6 : kind == 'U' ? 10 : 2;
        } else {
            // A character outside ASCII counts once, as toml++ counts columns.
            ++column;
            while (column < line.size() && (static_cast<unsigned char>(line[column]) & 0xc0) == 0x80)
                ++column;
        }
    }
    // Back from an index that starts at 0 to a column that starts at 1.
    at.column = static_cast<int>(column) + 1;
    return at;
}

// The separator is left out as long as the text is empty, so empty parts at the front would
// vanish. ReadPayload lets no empty upgrade code through to here.
std::string Join(const std::vector<std::string>& parts, const char* separator)
{
    std::string text;
    for (const std::string& part : parts)
        text += (text.empty() ? "" : separator) + part;
    return text;
}

// Gives paths that Windows takes as equal the same text, for comparing and not for output:
// "C:/Hello/" and "c:\hello" both become "c:\hello". A lone backslash is kept, so the key of a
// non-empty path is not empty.
std::string PathKey(const std::string& path)
{
    std::string key = Lower(path);
    std::replace(key.begin(), key.end(), '/', '\\');
    while (key.size() > 1 && key.back() == '\\')
        key.pop_back();
    return key;
}

// The folder itself counts as under it. The character after the folder must be a backslash, or
// "c:\hello2" would count as lying under "c:\hello".
bool IsUnder(const std::string& path, const std::string& folder)
{
    const std::string p = PathKey(path);
    const std::string f = PathKey(folder);
    return p == f || (p.size() > f.size() && p.compare(0, f.size(), f) == 0 && p[f.size()] == '\\');
}

// Looks for backslashes only, so a path must have its slashes turned before. "[INSTALLDIR]\a.exe"
// gives "[INSTALLDIR]", and a path without a backslash gives empty text.
std::string Parent(const std::string& path)
{
    const size_t cut = path.rfind('\\');
    return cut == std::string::npos ? std::string() : path.substr(0, cut);
}
// Null means that the section is absent or is no table. Only the second case is reported here, so
// a caller that needs the section must report its absence itself, as ReadPayload does.
const toml::table* Compiler::Section(const char* name)
{
    const toml::node* node = root.get(name);
    if (!node)
        return nullptr;
    if (!node->is_table()) {
        Error(At(*node), std::string("[") + name + "] must be a table");
        return nullptr;
    }
    return node->as_table();
}

// Reports each unknown key and not just the first. The callers here ignore the result and read the
// known keys all the same, since a recorded error stops the payload at the end of Run.
bool Compiler::Keys(const toml::table& table, const std::string& what, const std::set<std::string>& allowed)
{
    bool ok = true;
    for (const auto& [key, value] : table) {
        if (allowed.count(std::string(key.str())) == 0) {
            std::vector<std::string> names(allowed.begin(), allowed.end());
            Error(At(value), "unknown key '" + std::string(key.str()) + "' in " + what + "; expected one of: "
                                 + Join(names, ", "));
            ok = false;
        }
    }
    return ok;
}

// Gives nothing both for a missing key and for one of the wrong type, which is reported. An empty
// text is a value like others; callers that cannot use one must test for it.
std::optional<std::string> Compiler::Text(const toml::table& table, const char* key, const std::string& what,
                                          bool required)
{
    const toml::node* node = table.get(key);
    if (!node) {
        // A missing key has no place of its own, so the error points at the table.
        if (required)
            Error(At(table), what + " needs '" + key + "'");
        return std::nullopt;
    }
    if (!node->is_string()) {
        Error(At(*node), what + ": '" + key + "' must be a text in quotes");
        return std::nullopt;
    }
    return node->as_string()->get();
}

// A step argument: a text, a whole number or true/false (1/0).
std::optional<std::string> Compiler::Value(const toml::node& node, const std::string& what)
{
    if (const auto* text = node.as_string())
        return text->get();
    if (const auto* number = node.as_integer())
        return std::to_string(number->get());
    if (const auto* flag = node.as_boolean())
        return std::string(flag->get() ? "1" : "0");
    Error(At(node), what + " must be a text, a whole number or true/false");
    return std::nullopt;
}

// Compares with the names in `declared`, so it must not run before ReadProperties has collected
// them.
void Compiler::CheckTokens(const toml::node& node, const std::string& text)
{
    for (const Token& token : FindTokens(text)) {
        if (!IsKnownToken(token.name, declared))
            Error(Inside(node, token.offset, lines),
                  "[" + token.name + "] names no property the engine knows and none of [properties]");
    }
}

// Accepts a path that begins with a token, with a drive and a slash, or with two backslashes. "C:"
// and "C:data" are refused, because they depend on the current folder of the drive. Whether a
// leading token is known is left to CheckTokens.
bool Compiler::CheckAbsolute(const toml::node& node, const std::string& path, const std::string& what)
{
    const bool drive = path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':'
        && (path[2] == '\\' || path[2] == '/');
    const bool network = path.rfind("\\\\", 0) == 0;
    if (path.empty() || !(path[0] == '[' || drive || network)) {
        Error(At(node), what + " '" + path + "' is not absolute: begin it with a folder token such as "
                            "[INSTALLDIR] or a drive");
        return false;
    }
    return true;
}

// The condition of a table's 'condition' key as Condition rows; 0 without one.
int Compiler::Condition(const toml::table& table)
{
    const toml::node* node = table.get("condition");
    if (!node)
        return 0;
    if (!node->is_string()) {
        Error(At(*node), "a condition must be a text, for example 'INSTALL_EXTRAS == \"1\"'");
        return 0;
    }
    const std::string text = node->as_string()->get();
    const CompiledCondition compiled = CompileCondition(text);
    // Returning 0 here would mean a step without a condition, but the recorded error keeps such a
    // payload from leaving Run.
    if (!compiled.ok) {
        Error(Inside(*node, compiled.errorOffset, lines), "condition: " + compiled.error);
        return 0;
    }
    // The compiler lists the bare names it compares; tokens in brackets are looked for in the text
    // by CheckTokens, so both ways to name a property are checked.
    for (const NameUse& use : compiled.names) {
        if (!IsKnownToken(use.name, declared))
            Error(Inside(*node, use.offset, lines),
                  "'" + use.name + "' names no property the engine knows and none of [properties]");
    }
    CheckTokens(*node, text);

    // The key spells out the whole chain with control characters between the fields, so that "ab"
    // and "c" do not look like "a" and "bc". Equal conditions in different tables then share one
    // set of rows.
    std::string key;
    for (size_t i = 0; i < compiled.chain.terms.size(); ++i) {
        const Comparison& term = compiled.chain.terms[i];
        key += term.left + '\x1f' + term.op + '\x1f' + term.right + '\x1f'
            + (i < compiled.chain.joins.size() ? compiled.chain.joins[i] : "") + '\x1e';
    }
    if (const auto found = chains.find(key); found != chains.end())
        return found->second;
    // Rows are numbered from 1, as 0 stands for no condition. With two rows present, a chain of
    // two terms gets 3 and 4: row 3 names 4 as the next and carries the join, row 4 names 0 and
    // has none.
    const int first = static_cast<int>(payload.conditions.size()) + 1;
    for (size_t i = 0; i < compiled.chain.terms.size(); ++i) {
        const bool last = i + 1 == compiled.chain.terms.size();
        payload.conditions.push_back({first + static_cast<int>(i), compiled.chain.terms[i],
                                      last ? 0 : first + static_cast<int>(i) + 1,
                                      last ? "" : compiled.chain.joins[i]});
    }
    chains.emplace(key, first);
    return first;
}

// Notes that a step uses the command and returns the stored copy; a second call for the same
// command changes nothing. Finish gives the payload the commands noted here and no others, so a
// step's command must pass through here.
const CommandTable& Compiler::UseCommand(const CommandTable& command)
{
    return commands.emplace(command.command, command).first->second;
}

// Numbers the steps 10, 20, 30 in the order of the calls, so the order in which the manifest is
// read is the order of the steps. The values must follow the order of the command's columns.
void Compiler::AddStep(const std::string& command, int condition, std::vector<std::string> values)
{
    const int sequence = 10 * (static_cast<int>(payload.steps.size()) + 1);
    payload.steps.push_back({sequence, command, condition, std::move(values)});
}

void Compiler::ReadPayload()
{
    const toml::table* table = Section("payload");
    if (!table) {
        if (!root.get("payload"))
            Error({1, 1}, "the manifest needs a [payload] table with name, version and code");
        return;
    }
    Keys(*table, "[payload]", {"name", "version", "code", "upgrades"});
    const auto name = Text(*table, "name", "[payload]", true);
    const auto version = Text(*table, "version", "[payload]", true);
    const auto code = Text(*table, "code", "[payload]", true);
    if (code) {
        if (const std::string fault = PayloadCodeFault(*code); !fault.empty())
            Error(At(*table->get("code")), "the payload code names the uninstall database's file, and cannot be '"
                                               + *code + "': " + fault);
        payload.code = *code;
        payload.properties.push_back({"veltoCode", *code});
    }
    if (name)
        payload.properties.push_back({"ProductName", *name});
    if (version)
        payload.properties.push_back({"ProductVersion", *version});
    if (const toml::node* node = table->get("upgrades")) {
        std::vector<std::string> codes;
        const toml::array* list = node->as_array();
        if (!list)
            Error(At(*node), "'upgrades' must be a list of payload codes, such as [\"{...}\"]");
        for (size_t i = 0; list && i < list->size(); ++i) {
            const toml::node& item = *list->get(i);
            if (!item.is_string() || item.as_string()->get().find(';') != std::string::npos)
                Error(At(item), "an upgrade code must be a text without ';'");
            else if (const std::string fault = PayloadCodeFault(item.as_string()->get()); !fault.empty())
                Error(At(item), "the upgrade code '" + item.as_string()->get() + "' cannot be a payload code: " + fault);
            else if (code && item.as_string()->get() == *code)
                Error(At(item), "a payload cannot upgrade its own code");
            else
                codes.push_back(item.as_string()->get());
        }
        if (!codes.empty())
            payload.properties.push_back({"UpgradeCodes", Join(codes, ";")});
    }
}

void Compiler::ReadProperties()
{
    const toml::table* table = Section("properties");
    if (!table)
        return;
    for (const auto& [key, value] : *table) {
        const std::string name(key.str());
        if (!IsName(name)) {
            Error(At(value), "property name '" + name + "': begin it with a letter or '_', then letters, digits, "
                             "'_' or '.'");
            continue;
        }
        if (kComputedProperties.count(name) || name.rfind("TEV_", 0) == 0) {
            Error(At(value), "'" + name + "' is set by tevpack or the engine; it cannot be a property of the manifest");
            continue;
        }
        declared.insert(name);
    }
    for (const auto& [key, value] : *table) {
        const std::string name(key.str());
        if (!declared.count(name))
            continue;
        if (!value.is_string()) {
            Error(At(value), "the default of '" + name + "' must be a text in quotes (\"\" for none)");
            continue;
        }
        const std::string text = value.as_string()->get();
        CheckTokens(value, text);
        if (kHostChosenProperties.count(name) && !text.empty()) {
            Error(At(value), "'" + name + "' is chosen by the host for each operation; a payload cannot give it a "
                             "default (declare it with \"\" to use its token)");
            continue;
        }
        payload.properties.push_back({name, text});
    }
}

// Fills libraryCommands with the declared commands. A fault skips the smallest part it spoils, be
// it a library, a command or a column, and the rest is still checked.
void Compiler::ReadLibraries()
{
    const toml::table* table = Section("libraries");
    if (!table)
        return;
    for (const auto& [libraryKey, libraryNode] : *table) {
        const std::string library(libraryKey.str());
        const toml::table* library_commands = libraryNode.as_table();
        if (!library_commands) {
            Error(At(libraryNode), "[libraries." + library + "] must be a table of its commands");
            continue;
        }
        if (!IsName(library) || library == "TEVStdCommands") {
            Error(At(libraryNode), "library '" + library + "': a file name without '.dll' made of letters, digits, "
                                   "'_' and '.'; the standard commands need no declaration");
            continue;
        }
        for (const auto& [commandKey, commandNode] : *library_commands) {
            const std::string command(commandKey.str());
            const std::string what = "command " + library + "." + command;
            const toml::table* declaration = commandNode.as_table();
            if (!declaration) {
                Error(At(commandNode), what + " must be { number = N, columns = [\"...\"] }");
                continue;
            }
            Keys(*declaration, what, {"number", "columns"});
            // The ID must be unique across all libraries, because a command's arguments are kept
            // in a table named by the ID alone.
            if (!IsName(command) || FindStandardCommand(command) || libraryCommands.count(command)) {
                Error(At(commandNode), what + ": the command ID must be a name of letters, digits and '_' that no "
                                              "standard or other declared command has");
                continue;
            }
            // The number stays 0 when it is missing or wrong, so that the columns can be checked
            // in the same run.
            CommandTable entry{command, library, 0, {}};
            const toml::node* number = declaration->get("number");
            if (!number || !number->is_integer())
                Error(number ? At(*number) : At(commandNode), what + " needs 'number', a whole number");
            else
                entry.number = static_cast<int>(number->as_integer()->get());
            const toml::array* columns = declaration->get_as<toml::array>("columns");
            if (!columns) {
                Error(At(commandNode), what + " needs 'columns', the names of its argument columns in order");
                continue;
            }
            for (size_t i = 0; i < columns->size(); ++i) {
                const toml::node& column = *columns->get(i);
                const std::string name = column.is_string() ? column.as_string()->get() : "";
                // sequenceNum is the column by which a step finds its row, so an argument cannot
                // take that name. A repeated name is refused too, as a table cannot have two
                // columns of one name.
                if (!IsName(name) || name == "sequenceNum" || name == "command" || name == "library"
                    || name == "condition"
                    || std::find(entry.columns.begin(), entry.columns.end(), name) != entry.columns.end())
                    Error(At(column), what + ": column '" + name + "' must be a name of its own, not sequenceNum, "
                                             "command, library or condition");
                else
                    entry.columns.push_back(name);
            }
            libraryCommands.emplace(command, entry);
        }
    }
}

void Compiler::ReadAssets()
{
    const toml::table* table = Section("assets");
    if (!table)
        return;
    for (const auto& [key, value] : *table) {
        const std::string name(key.str());
        const toml::table* declaration = value.as_table();
        if (!declaration) {
            Error(At(value), "[assets." + name + "] must be a table");
            continue;
        }
        const bool fileName = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
        });
        if (!fileName || Lower(name) == "install") {
            Error(At(value), "asset '" + name + "': its archive is NAME.zip; use letters, digits, '_', '-' and '.'");
            continue;
        }
        Keys(*declaration, "[assets." + name + "]", {"kind", "protected", "compression", "level"});
        AssetPlan plan;
        plan.name = name;
        if (const auto kind = Text(*declaration, "kind", "[assets." + name + "]", false)) {
            if (*kind == "install-volume")
                plan.kind = 1;
            else if (*kind != "common")
                Error(At(*declaration->get("kind")), "kind must be \"install-volume\" (extracted on the installation "
                                              "folder's volume, files moved into place) or \"common\"");
        }
        if (const toml::node* flag = declaration->get("protected")) {
            if (!flag->is_boolean())
                Error(At(*flag), "'protected' must be true or false");
            else
                plan.isProtected = flag->as_boolean()->get();
        }
        if (const auto method = Text(*declaration, "compression", "[assets." + name + "]", false)) {
            if (*method == "zstd")
                plan.zstd = true;
            else if (*method != "deflate")
                Error(At(*declaration->get("compression")), "compression must be \"deflate\" (what every zip tool "
                                                             "reads) or \"zstd\" (smaller, and faster to install)");
        }
        if (const toml::node* level = declaration->get("level")) {
            const auto number = level->value<int64_t>();
            if (!plan.zstd)
                Error(At(*level), "'level' is for compression = \"zstd\"; deflate always uses its level 9");
            else if (!level->is_integer() || !number || *number < 1 || *number > 19)
                Error(At(*level), "'level' must be a whole number from 1 to 19");
            else
                plan.zstdLevel = static_cast<int>(*number);
        }
        if (plan.isProtected && !payload.code.empty() && AssetKey(payload.code).empty())
            Error(At(value), "a protected asset needs a payload code with ASCII letters or digits: its key is made "
                             "of them");
        assets.emplace(name, Asset{plan, At(value)});
    }
}

void Compiler::ReadFolders()
{
    const toml::table* table = Section("install");
    if (!table)
        return;
    Keys(*table, "[install]", {"folders"});
    const toml::node* node = table->get("folders");
    if (!node)
        return;
    const toml::array* list = node->as_array();
    if (!list) {
        Error(At(*node), "'folders' must be a list of folders, such as [\"[INSTALLDIR]\"]");
        return;
    }
    for (size_t i = 0; i < list->size(); ++i) {
        const toml::node& item = *list->get(i);
        if (!item.is_string()) {
            Error(At(item), "a folder must be a text in quotes");
            continue;
        }
        std::string folder = item.as_string()->get();
        std::replace(folder.begin(), folder.end(), '/', '\\');
        CheckTokens(item, folder);
        if (!CheckAbsolute(item, folder, "folder"))
            continue;
        installFolders.push_back(folder);
        if (createdFolders.insert(PathKey(folder)).second)
            AddStep(UseCommand(*FindStandardCommand("CreateDirectory")).command, 0, {folder});
    }
}
void Compiler::Finish()
{
    uint64_t total = 0;
    bool anyFiles = false;
    for (auto& [name, asset] : assets) {
        if (asset.plan.files.empty()) {
            Warning(asset.at, "asset '" + name + "' holds no file and is left out");
            continue;
        }
        anyFiles = true;
        total += asset.plan.Size();
        payload.assets.push_back(asset.plan);
    }
    if (!anyFiles)
        Error({1, 1}, "the payload installs no file: the engine fails an install without assets; add [[files]]");
    bool installVolume = false;
    for (const AssetPlan& plan : payload.assets)
        installVolume = installVolume || plan.kind == 1;
    if (installVolume && !declared.count("INSTALLDIR"))
        Warning({1, 1}, "an install-volume asset needs INSTALLDIR: without a default in [properties] every "
                        "install must give it");
    payload.properties.push_back({"TotalSize", std::to_string(total)});
    for (const auto& [name, command] : commands)
        payload.commands.push_back(command);
}

std::optional<Payload> Compiler::Run()
{
    payload.inputs.push_back(manifest);
    std::ifstream in(manifest, std::ios::binary);
    if (!in) {
        Error({}, "cannot read the manifest");
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    const std::string content = text.str();
    for (size_t start = 0; start <= content.size();) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        lines.push_back(content.substr(start, end - start));
        start = end + 1;
    }
    try {
        root = toml::parse(content, Utf8(manifest));
    } catch (const toml::parse_error& error) {
        const toml::source_position begin = error.source().begin;
        Error({static_cast<int>(begin.line), static_cast<int>(begin.column)}, std::string(error.description()));
        return std::nullopt;
    }
    Keys(root, "the manifest", {"payload", "properties", "install", "assets", "sources", "files", "registry",
                                "steps", "libraries"});
    ReadPayload();
    ReadProperties();
    ReadLibraries();
    ReadAssets();
    ReadFolders();
    ReadSources();
    ReadFiles();
    ReadRegistry();
    ReadSteps();
    Finish();
    if (diagnostics.HasErrors())
        return std::nullopt;
    return payload;
}
} // namespace manifest_internal

// The pointer leads into the static list, so it stays valid and must not be freed. Null means that
// no standard command has this name, which ReadLibraries takes as free to declare.
const CommandTable* FindStandardCommand(const std::string& command)
{
    for (const CommandTable& table : manifest_internal::StandardCommands()) {
        if (table.command == command)
            return &table;
    }
    return nullptr;
}

// Each call makes a new Compiler, so nothing carries over from one manifest to the next; the
// diagnostics outlive it and hold the faults for the caller to print.
std::optional<Payload> CompileManifest(const std::filesystem::path& manifest, Diagnostics& diagnostics)
{
    return manifest_internal::Compiler(manifest, diagnostics).Run();
}

} // namespace tevpack
/*
 * Turns the [[registry]] and [[steps]] tables of the manifest into command steps with their values
 * in column order. Registry tables all become the same standard command with fixed columns,
 * whereas a step names its command, whose column table then decides which keys it may and must
 * have. A table that lacks something essential is reported and skipped, and reading goes on with
 * the next one, so one run can show many mistakes. The library commands must be known before the
 * steps are read, because names are looked up there first.
 */
#include "compiler.h"
#include "manifest.h"

namespace tevpack::manifest_internal {

void Compiler::ReadRegistry()
{
    const toml::node* node = root.get("registry");
    if (!node)
        return;
    const toml::array* values = node->as_array();
    if (!values || !values->is_array_of_tables()) {
        Error(At(*node), "registry values are given as [[registry]] tables");
        return;
    }
    for (size_t i = 0; i < values->size(); ++i) {
        const toml::table& value = *values->get(i)->as_table();
        const std::string what = "[[registry]]";
        Keys(value, what, {"root", "key", "name", "type", "value", "condition"});
        // The underscore keeps this apart from the member 'root', the manifest table read above.
        const auto root_ = Text(value, "root", what, true);
        const auto key = Text(value, "key", what, true);
        const auto name = Text(value, "name", what, false);
        const auto type = Text(value, "type", what, false);
        const int condition = Condition(value);
        std::optional<std::string> data;
        // The data need not be a string in the manifest, so it is read with Value, which gives
        // text for the step.
        if (const toml::node* given = value.get("value"))
            data = Value(*given, what + " 'value'");
        else
            Error(At(value), what + " needs 'value'");
        // A wrong root, key or type is reported, yet the step is still added below; the recorded
        // error keeps the payload from being returned.
        if (root_ && !IsRegistryRoot(*root_))
            Error(At(*value.get("root")), "root must be HKLM, HKCU, HKCR or HKU (or HKEY_LOCAL_MACHINE ...)");
        if (key && key->empty())
            Error(At(*value.get("key")), "the key must not be empty");
        if (type && !IsRegistryType(*type))
            Error(At(*value.get("type")), "type must be one of REG_SZ, REG_EXPAND_SZ, REG_DWORD, REG_QWORD, "
                                          "REG_MULTI_SZ, REG_BINARY");
        // Only text can hold tokens, so a value given as another type is passed over.
        for (const char* field : {"key", "name", "value"}) {
            if (const toml::node* text = value.get(field); text && text->is_string())
                CheckTokens(*text, text->as_string()->get());
        }
        if (!root_ || !key || !data)
            continue;
        // An absent name becomes empty, which in the Windows registry denotes the key's default
        // value, and an absent type becomes REG_SZ. The order of the values must match the
        // command's columns.
        AddStep(UseCommand(*FindStandardCommand("RegistryWrite")).command, condition,
                {*root_, *key, name.value_or(""), type.value_or("REG_SZ"), *data});
    }
}

void Compiler::ReadSteps()
{
    const toml::node* node = root.get("steps");
    if (!node)
        return;
    const toml::array* steps = node->as_array();
    if (!steps || !steps->is_array_of_tables()) {
        Error(At(*node), "steps are given as [[steps]] tables");
        return;
    }
    for (size_t i = 0; i < steps->size(); ++i) {
        const toml::table& step = *steps->get(i)->as_table();
        const auto command = Text(step, "command", "[[steps]]", true);
        const int condition = Condition(step);
        if (!command)
            continue;
        const CommandTable* table = nullptr;
        // A declared library command is found first and so hides a standard command of the same
        // name.
        if (const auto library = libraryCommands.find(*command); library != libraryCommands.end())
            table = &library->second;
        else
            table = FindStandardCommand(*command);
        if (!table) {
            std::vector<std::string> known;
            for (const CommandTable& standard : StandardCommands())
                known.push_back(standard.command);
            for (const auto& [name, declaredCommand] : libraryCommands)
                known.push_back(name);
            Error(At(*step.get("command")), "no command '" + *command + "': the known ones are "
                                                + Join(known, ", ") + " (declare others under [libraries])");
            continue;
        }
        const std::string what = "step " + *command;
        // The permitted keys depend on the command, so they can be checked only once its table is
        // found.
        std::set<std::string> allowed(table->columns.begin(), table->columns.end());
        allowed.insert({"command", "condition"});
        Keys(step, what, allowed);
        std::vector<std::string> values;
        bool complete = true;
        // Gathers one value for each column, in the table's order, whatever the order of the keys
        // in the manifest. For columns A, B and C with B an absent number, the values are A's
        // text, "0" and C's text.
        for (const std::string& column : table->columns) {
            const toml::node* given = step.get(column);
            if (!given) {
                // Defaults exist only for the standard commands: "0" for numbers and empty text
                // for optional columns. A command from a declared library must be given all its
                // columns.
                if (table->library == "TEVStdCommands" && IsNumberColumn(column)) {
                    values.push_back("0");
                    continue;
                }
                if (table->library == "TEVStdCommands" && IsOptionalColumn(table->command, column)) {
                    values.push_back("");
                    continue;
                }
                Error(At(step), what + " needs '" + column + "'");
                // The loop goes on so that further missing columns of the same step are reported
                // too.
                complete = false;
                continue;
            }
            const auto value = Value(*given, what + " '" + column + "'");
            if (!value) {
                complete = false;
                continue;
            }
            if (given->is_string())
                CheckTokens(*given, *value);
            values.push_back(*value);
        }
        // With a value missing, the later ones would move into the wrong columns, so an incomplete
        // step is never added.
        if (complete)
            AddStep(UseCommand(*table).command, condition, std::move(values));
    }
}
} // namespace tevpack::manifest_internal

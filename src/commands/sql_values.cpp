// The value lists of undo rows, as libraries and the engine write them.

#include "tev/command.h"

#include "common/strings.h"
#include "uninstall/uninstall_database.h"

void TEVAppendSqlText(std::string& values, const std::string& utf8)
{
    AppendQuotedValue(values, utf8);
}

void TEVAppendSqlText(std::string& values, const std::wstring& text)
{
    AppendQuotedValue(values, text);
}

void TEVAppendSqlNull(std::string& values)
{
    if (!values.empty())
        values += ',';
    values += "NULL";
}

#pragma once

#include "commands/command.h"

#include <list>
#include <string>

// Appends "," (unless `values` is empty) and `text` as an SQL text literal
// with its single quotes doubled.
void AppendQuotedValue(std::string& values, const std::string& text);

// Appends the standard base64 text (RFC 4648 alphabet, "=" padding) of `bytes`.
void EncodeBase64(const std::string& bytes, std::string& out);

// Rewrites each "Condition" record of a command's uninstall rows into one
// record per sub-condition, each a quoted value list: a==b&&c!=d becomes
// 'a','==','b','&&' and 'c','!=','d',''.
void SplitConditionQueries(std::list<UninstallDBQuery>& queries);

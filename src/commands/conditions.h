#pragma once

#include <array>
#include <cstdint>
#include <string>

// "==" 1, "!=" 2, "||" 3, "&&" 4, ">" 5, ">=" 6, "<" 7, "<=" 8; else 0.
int OperatorCode(const std::wstring& text);

// Four components read as decimal digits in 16-bit wrap-around arithmetic;
// any non-digit ends a component and is skipped; missing components are 0.
using VersionValue = std::array<uint16_t, 4>;
VersionValue ReadVersionValue(const std::string& text);

class DatabaseHandler;
class LogAppender;

// False, reported as a damaged database ("DB011"), when the open payload
// database `file` has a Condition table that the query by condition
// number cannot read: every guarded step would run as if its condition
// held. A database without a Condition table has no conditions.
bool ConditionTableReadable(DatabaseHandler& database, LogAppender& logger, const std::wstring& file);

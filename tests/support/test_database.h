#pragma once

#include <string>
#include <vector>

// Builds an SQLite file from SQL text, so that fixtures stay readable beside
// the assertions that use them. Fails the test on an SQL error.
void CreateDatabase(const std::wstring& path, const std::string& sql);

// The first column of the first row of `query`, or "<none>".
std::string QueryText(const std::wstring& path, const std::string& query);

// Every row of `query`, its columns joined by "|" (NULL as "<null>").
std::vector<std::string> QueryRows(const std::wstring& path, const std::string& query);

// Overwrites the first page of `table` with bytes SQLite cannot read, as a
// damaged disk would.
void CorruptTable(const std::wstring& path, const std::string& table);

#pragma once

// The little file work the driver does itself, never through the engine.

#include <string>
#include <vector>

std::wstring Wide(const std::string& text);
std::string Narrow(const std::wstring& text);

bool ReadBytes(const std::wstring& path, std::string& bytes);
bool WriteBytes(const std::wstring& path, const std::string& bytes);
bool Exists(const std::wstring& path);
// Removes a tree, its links removed, never followed.
void DeleteTree(const std::wstring& path);
// Every folder ("relative\") and file ("relative|size|hash") below `root`,
// sorted; links are listed and not followed; {} when root is absent.
std::vector<std::string> Tree(const std::wstring& root);
// The bytes' FNV-1a hash in hex.
std::string Hash(const std::string& bytes);

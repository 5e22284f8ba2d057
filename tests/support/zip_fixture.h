#pragma once

#include <string>
#include <vector>

struct ZipFixtureEntry {
    std::string name;     // as stored, "/" or "\" separators
    std::string content;
};

// Writes a zip archive with minizip itself, so that tests of the extraction
// do not depend on the project's own writer. With a password the entries
// use the traditional zip encryption.
void WriteZipFixture(const std::wstring& path, const std::vector<ZipFixtureEntry>& entries,
                     const char* password = nullptr);

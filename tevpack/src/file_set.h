#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tevpack {

// Glob patterns over relative paths with "/" between the parts:
//   *   any characters within one part    ?   one character within a part
//   **  as a whole part: any number of parts, none included
// A pattern that begins with "!" excludes what it matches.
bool GlobMatches(const std::string& pattern, const std::string& path);

struct FileSetResult {
    std::vector<std::string> files;       // relative, "/"-separated, sorted by byte value
    std::vector<std::string> unmatched;   // including patterns that matched no file
};

// The regular files below `root` that some including pattern matches and no
// excluding one does. Links are not followed: a payload holds what is there.
FileSetResult CollectFiles(const std::filesystem::path& root, const std::vector<std::string>& patterns);

} // namespace tevpack

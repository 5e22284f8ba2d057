#include "file_set.h"

#include "utf8_path.h"

#include <algorithm>
#include <optional>

namespace tevpack {
namespace {

std::vector<std::string> Split(const std::string& path)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        // Empty parts are dropped, so "a//b/" gives the same two parts as "a/b".
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Wildcard matching in time proportional to the product of the lengths at
// worst: on a mismatch only the last star takes one more character, as
// any earlier star's choice is covered by it. Runs of stars are one star.
bool PartMatches(const char* pattern, const char* name)
{
    const char* star = nullptr;  // the last star seen, and where it matched up to
    const char* starName = nullptr;
    while (*name) {
        if (*pattern == '*') {
            while (*pattern == '*')
                ++pattern;
            star = pattern;
            starName = name;
        } else if (*pattern && (*pattern == '?' || *pattern == *name)) {
            ++pattern;
            ++name;
        } else if (star) {
            pattern = star;
            name = ++starName;
        } else {
            return false;
        }
    }
    while (*pattern == '*')
        ++pattern;
    return !*pattern;
}

// The same over path parts, "**" standing for any number of them.
bool PartsMatch(const std::vector<std::string>& pattern, const std::vector<std::string>& path)
{
    size_t p = 0, i = 0;
    std::optional<size_t> star, starPath;
    while (i < path.size()) {
        if (p < pattern.size() && pattern[p] == "**") {
            while (p < pattern.size() && pattern[p] == "**")
                ++p;
            star = p;
            starPath = i;
        } else if (p < pattern.size() && PartMatches(pattern[p].c_str(), path[i].c_str())) {
            ++p;
            ++i;
        } else if (star) {
            p = *star;
            i = ++*starPath;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == "**")
        ++p;
    return p == pattern.size();
}

} // namespace

bool GlobMatches(const std::string& pattern, const std::string& path)
{
    return PartsMatch(Split(pattern), Split(path));
}

FileSetResult CollectFiles(const std::filesystem::path& root, const std::vector<std::string>& patterns)
{
    namespace fs = std::filesystem;
    std::vector<std::string> candidates;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::none, error), end; !error && it != end;
         it.increment(error)) {
        if (it->is_symlink())
            continue;
        if (it->is_regular_file())
            candidates.push_back(GenericUtf8(it->path().lexically_relative(root)));
    }
    // The order of a directory walk is not fixed; sorting gives the same list for the same files.
    std::sort(candidates.begin(), candidates.end());

    FileSetResult result;
    std::vector<bool> used(patterns.size(), false);
    for (const std::string& file : candidates) {
        bool included = false;
        bool excluded = false;
        for (size_t i = 0; i < patterns.size(); ++i) {
            // The loop runs through to the last pattern, so an exclusion wins wherever it stands
            // in the list and each pattern that matches is marked as used.
            const bool exclusion = !patterns[i].empty() && patterns[i][0] == '!';
            if (GlobMatches(exclusion ? patterns[i].substr(1) : patterns[i], file)) {
                used[i] = true;
                (exclusion ? excluded : included) = true;
            }
        }
        if (included && !excluded)
            result.files.push_back(file);
    }
    for (size_t i = 0; i < patterns.size(); ++i) {
        if (!used[i])
            result.unmatched.push_back(patterns[i]);
    }
    return result;
}

} // namespace tevpack

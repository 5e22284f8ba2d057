/*
 * Picks the files below a folder that a list of glob patterns names. CollectFiles walks the folder
 * once, sorts the relative paths and tests each one against the whole pattern list through
 * GlobMatches. GlobMatches cuts pattern and path at "/"; PartsMatch then pairs the parts and
 * handles "**", while PartMatches compares the characters within one part.
 */
#include "file_set.h"

#include "utf8_path.h"

#include <algorithm>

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

bool PartMatches(const char* pattern, const char* name)
{
    for (; *pattern; ++pattern) {
        if (*pattern == '*') {
            // Lets "*" take no character, then one, then two and so on until the rest of the
            // pattern fits: "*.txt" fits "a.txt" once "*" has taken "a".
            for (const char* rest = name;; ++rest) {
                if (PartMatches(pattern + 1, rest))
                    return true;
                if (!*rest)
                    return false;
            }
        }
        if (!*name || (*pattern != '?' && *pattern != *name))
            return false;
        ++name;
    }
    return !*name;
}

bool PartsMatch(const std::vector<std::string>& pattern, size_t p, const std::vector<std::string>& path, size_t i)
{
    if (p == pattern.size())
        return i == path.size();
    if (pattern[p] == "**") {
        for (size_t skip = i; skip <= path.size(); ++skip) {
            if (PartsMatch(pattern, p + 1, path, skip))
                return true;
        }
        return false;
    }
    return i < path.size() && PartMatches(pattern[p].c_str(), path[i].c_str()) && PartsMatch(pattern, p + 1, path, i + 1);
}

} // namespace

bool GlobMatches(const std::string& pattern, const std::string& path)
{
    return PartsMatch(Split(pattern), 0, Split(path), 0);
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

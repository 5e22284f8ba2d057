#include "path_checks.h"

#include <iterator>

#ifdef _WIN32
#include <windows.h>
#endif

namespace tevpack {

namespace fs = std::filesystem;

namespace {

bool SameName(const fs::path& a, const fs::path& b)
{
#ifdef _WIN32
    // Windows opens a name in any letter case.
    const std::wstring left = a.native(), right = b.native();
    return CompareStringOrdinal(left.c_str(), static_cast<int>(left.size()), right.c_str(),
                                static_cast<int>(right.size()), TRUE)
        == CSTR_EQUAL;
#else
    return a == b;
#endif
}

} // namespace

fs::path ResolvedPath(const fs::path& path)
{
    std::error_code code;
    fs::path resolved = fs::weakly_canonical(fs::absolute(path), code);
    if (code)
        resolved = fs::absolute(path).lexically_normal();
    return resolved;
}

bool AtOrBelow(const fs::path& path, const fs::path& folder)
{
    auto part = path.begin();
    for (auto each = folder.begin(); each != folder.end(); ++each, ++part) {
        if (each->empty() && std::next(each) == folder.end())
            break;  // the empty name behind a trailing separator
        if (part == path.end() || !SameName(*part, *each))
            return false;
    }
    return true;
}

} // namespace tevpack

#pragma once

// Where a path lies, as the file system reaches it: what keeps a build from
// writing over its own inputs and from packing what lies outside its roots.

#include <filesystem>

namespace tevpack {

// The path with links resolved as far as it exists, "." and ".." gone.
std::filesystem::path ResolvedPath(const std::filesystem::path& path);

// `path` is `folder` or lies below it, both resolved; names compared as the
// system does (on Windows, letter case aside).
bool AtOrBelow(const std::filesystem::path& path, const std::filesystem::path& folder);

} // namespace tevpack

#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tevpack {

using Values = std::vector<std::pair<std::string, std::string>>;

// What the payload in `folder` will do, in order, as a person reads it (or
// as JSON): its properties, upgrade codes, assets with their files, and each
// step with its command, arguments and condition. Arguments are also shown
// expanded when `values` gives properties (NAME=VALUE of the command line).
// False, with what is damaged or missing named in `error`, for a payload an
// install would fail on: an Install.db that cannot be read whole (`out`
// stays empty), an asset that is missing or cannot be read (`out` shows
// the rest).
bool InspectPayload(const std::filesystem::path& folder, const Values& values, bool json, std::string& out,
                    std::string& error);

} // namespace tevpack

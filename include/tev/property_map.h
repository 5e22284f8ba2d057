#pragma once

#include <map>
#include <string>

// Property names and values by name. std::wstring's ordering is a plain
// comparison of UTF-16 code units: letter case matters and no locale applies.
using PropertyMap = std::map<std::wstring, std::wstring>;

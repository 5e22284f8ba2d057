#include "windows_names.h"

#include "tev/payload_code.h"
#include "utf8_path.h"

#include <cctype>

namespace tevpack {

namespace {

std::wstring Wide(const std::string& text)
{
    return PathFromUtf8(text).wstring();
}

// Windows' own limit of one name.
constexpr size_t kLongestName = 255;

} // namespace

std::string PayloadCodeFault(const std::string& code)
{
    return ::PayloadCodeFault(Wide(code));
}

std::string TargetPathFault(const std::string& path)
{
    // The root (a folder token or a drive) is the engine's to resolve.
    size_t start = path.find('\\');
    while (start != std::string::npos) {
        const size_t end = path.find('\\', start + 1);
        const std::string part = path.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
        start = end;
        // A token expands to one name or more; what it holds is checked at
        // install time.
        if (part.size() > 2 && part.front() == '[' && part.back() == ']' && part.find(']') == part.size() - 1)
            continue;
        if (part == "." || part == "..")
            return "its part '" + part + "' climbs out of the folder it names; name the folder itself";
        const std::string fault = ::PayloadCodeFault(Wide(part));
        if (fault.empty())
            continue;
        if (fault.rfind("it is longer than", 0) == 0 && Wide(part).size() <= kLongestName)
            continue;
        if (fault == "it is empty")
            return "it holds an empty part (two backslashes)";
        return "its part '" + part + "' cannot be a Windows file name: " + fault;
    }
    return {};
}

} // namespace tevpack

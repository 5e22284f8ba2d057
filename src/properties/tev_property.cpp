/*
 * Keeps named string values in one ordered map shared by lookups, setters and token expansion;
 * readers receive copies, so changing them leaves the stored values alone.
 */
#include "tev/property.h"

TEVProperty::TEVProperty(const PropertyMap& initial) : properties(initial)
{
}

std::wstring TEVProperty::GetProperty(const std::wstring& name)
{
    std::wstring value;
    LookupProperty(name, value);
    return value;
}

bool TEVProperty::LookupProperty(const std::wstring& name, std::wstring& value)
{
    // lower_bound stops at the first key not ordered before `name`, so the comparison is needed to
    // reject a mere neighbour. A miss leaves `value` untouched, which GetInstallLanguage relies on
    // to keep its default.
    const auto found = properties.lower_bound(name);
    if (found == properties.end() || found->first != name)
        return false;
    value = found->second;
    return true;
}

void TEVProperty::SetProperty(const std::wstring& name, const std::wstring& value)
{
    properties.insert_or_assign(name, value);
}

PropertyMap TEVProperty::GetAllProperties()
{
    return properties;
}

std::wstring TEVProperty::ExpandTokens(const std::wstring& text)
{
    std::wstring expanded = text;
    ExpandTokensInPlace(expanded);
    return expanded;
}

std::wstring TEVProperty::GetInstallLanguage()
{
    std::wstring language = L"en_US";
    LookupProperty(L"installLanguage", language);
    return language;
}

void TEVProperty::ExpandAllProperties()
{
    // The value is expanded where it is stored: lookups made during its own
    // expansion see it as it has grown so far.
    for (auto& entry : properties)
        ExpandTokensInPlace(entry.second);
}

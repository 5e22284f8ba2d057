#pragma once

#include "tev/api.h"
#include "tev/property_map.h"

#include <cstddef>
#include <string>

// The operation's properties. Every read goes through LookupProperty by
// virtual call, so a class that overrides it changes GetProperty,
// GetInstallLanguage and token expansion at once. Values are handed out as
// copies; only ExpandAllProperties edits values inside the store.
class TEV_API TEVProperty {
public:
    TEVProperty() = default;
    explicit TEVProperty(const PropertyMap& initial);

    // The value, or empty when absent: an absent and an empty property read alike.
    virtual std::wstring GetProperty(const std::wstring& name);
    // True and `value` set when `name` is stored; else false and `value` untouched.
    virtual bool LookupProperty(const std::wstring& name, std::wstring& value);
    virtual void SetProperty(const std::wstring& name, const std::wstring& value);
    virtual PropertyMap GetAllProperties();
    virtual std::wstring ExpandTokens(const std::wstring& text);
    // Replaces [Name] tokens by property values; see token_expansion.cpp.
    // Throws std::runtime_error for a token whose property holds "<<ERROR>>"
    // and for an expansion that would grow past kMaxExpandedLength.
    virtual void ExpandTokensInPlace(std::wstring& text);
    // "installLanguage", or "en_US" when absent.
    virtual std::wstring GetInstallLanguage();

    // Expands every stored value in place, in key order.
    void ExpandAllProperties();

    // Bound on the length of an expanded text, in UTF-16 units. A value that
    // names itself twice would otherwise double on every pass.
    static constexpr size_t kMaxExpandedLength = size_t{1} << 20;

private:
    PropertyMap properties;
};

// The value of a folder token that could not be determined.
inline constexpr wchar_t kUndeterminedFolder[] = L"<<ERROR>>";

/*
 * Pins how TEVProperty behaves as a map from names to values: what a lookup reports, how names
 * compare and sort, and that maps handed in or out are copies. Later tests expand the stored
 * values, where key order decides which of them are already rewritten when an error ends the run.
 * Each test builds its own store, so none depends on another having run.
 */
#include "tev/property.h"

#include "logging/messages.h"

#include <gtest/gtest.h>

TEST(PropertyStore, AbsentAndEmptyReadAlikeButLookupTellsThemApart)
{
    TEVProperty store(PropertyMap{{L"Empty", L""}});
    EXPECT_EQ(store.GetProperty(L"Absent"), L"");
    EXPECT_EQ(store.GetProperty(L"Empty"), L"");

    // The sentinel shows that a failed lookup leaves the output argument alone, while finding an
    // empty value overwrites it.
    std::wstring value = L"untouched";
    EXPECT_FALSE(store.LookupProperty(L"Absent", value));
    EXPECT_EQ(value, L"untouched");
    EXPECT_TRUE(store.LookupProperty(L"Empty", value));
    EXPECT_EQ(value, L"");
}

TEST(PropertyStore, NamesAreCaseSensitiveAndSetReplaces)
{
    TEVProperty store;
    store.SetProperty(L"INSTALLDIR", L"C:\\A");
    store.SetProperty(L"InstallDir", L"C:\\B");
    store.SetProperty(L"INSTALLDIR", L"C:\\C");
    const PropertyMap all = store.GetAllProperties();
    EXPECT_EQ(all.size(), 2u);
    EXPECT_EQ(store.GetProperty(L"INSTALLDIR"), L"C:\\C");
    EXPECT_EQ(store.GetProperty(L"InstallDir"), L"C:\\B");
}

TEST(PropertyStore, KeysOrderByCodeUnits)
{
    TEVProperty store(PropertyMap{{L"apple", L""}, {L"_KELDHome", L""}, {L"Zeta", L""}});
    std::vector<std::wstring> keys;
    for (const auto& entry : store.GetAllProperties())
        keys.push_back(entry.first);
    // Z is 0x5A, the underscore 0x5F and a is 0x61, so an order that ignored case would put Zeta
    // last instead of first.
    EXPECT_EQ(keys, (std::vector<std::wstring>{L"Zeta", L"_KELDHome", L"apple"}));
}

TEST(PropertyStore, CopiesAreIndependent)
{
    PropertyMap initial{{L"A", L"1"}};
    TEVProperty store(initial);
    PropertyMap copy = store.GetAllProperties();
    store.SetProperty(L"A", L"2");
    copy[L"B"] = L"3";
    EXPECT_EQ(copy.at(L"A"), L"1");
    EXPECT_EQ(store.GetProperty(L"B"), L"");
    EXPECT_EQ(initial.at(L"A"), L"1");
}

TEST(PropertyStore, InstallLanguageDefaultsOnlyWhenAbsent)
{
    EXPECT_EQ(TEVProperty().GetInstallLanguage(), L"en_US");
    EXPECT_EQ(TEVProperty(PropertyMap{{L"installLanguage", L"de_DE"}}).GetInstallLanguage(), L"de_DE");
    // A default chosen by testing for an empty string would pass the two checks above and fail
    // this one.
    EXPECT_EQ(TEVProperty(PropertyMap{{L"installLanguage", L""}}).GetInstallLanguage(), L"");
}

namespace {
// Every read goes through LookupProperty: overriding it changes them all.
class UpperCaseValues : public TEVProperty {
public:
    using TEVProperty::TEVProperty;
    bool LookupProperty(const std::wstring& name, std::wstring& value) override
    {
        // The qualified call is needed: an unqualified one would enter this override again without
        // end.
        if (!TEVProperty::LookupProperty(name, value))
            return false;
        for (wchar_t& c : value)
            c = static_cast<wchar_t>(towupper(c));
        return true;
    }
};
} // namespace

TEST(PropertyStore, ReadsGoThroughTheVirtualLookup)
{
    UpperCaseValues store(PropertyMap{{L"installLanguage", L"fr_fr"}, {L"A", L"x"}});
    TEVProperty& base = store;
    EXPECT_EQ(base.GetProperty(L"A"), L"X");
    EXPECT_EQ(base.GetInstallLanguage(), L"FR_FR");
    EXPECT_EQ(base.ExpandTokens(L"[A]"), L"X");
}

TEST(PropertyStore, ExpandAllPropertiesExpandsStoredValuesInKeyOrder)
{
    TEVProperty store(PropertyMap{{L"A", L"[B]x"}, {L"B", L"y"}, {L"C", L"[A]"}});
    store.ExpandAllProperties();
    EXPECT_EQ(store.GetProperty(L"A"), L"yx");
    EXPECT_EQ(store.GetProperty(L"B"), L"y");
    EXPECT_EQ(store.GetProperty(L"C"), L"yx");

    // In "]x[" the close comes first and the open has no close after it, so there is nothing to
    // replace.
    const PropertyMap plain{{L"P", L"no tokens"}, {L"Q", L"]x["}};
    TEVProperty untouched(plain);
    untouched.ExpandAllProperties();
    EXPECT_EQ(untouched.GetAllProperties(), plain);
}

TEST(PropertyStore, ExpandAllStopsAtAnUndeterminedFolderLeavingLaterValues)
{
    // Keys sort as A, B, Bad, C, Z. A becomes z and is stored, B meets the undetermined folder and
    // raises, and C is not reached, so it keeps its token although Z has a value.
    TEVProperty store(PropertyMap{{L"A", L"[Z]"}, {L"B", L"[Bad]"}, {L"Bad", kUndeterminedFolder}, {L"C", L"[Z]"}, {L"Z", L"z"}});
    try {
        store.ExpandAllProperties();
        FAIL() << "expected the runtime error";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(error.what(), text::kNoFolderForTokenPrefix + std::string("Bad"));
    }
    EXPECT_EQ(store.GetProperty(L"A"), L"z");
    EXPECT_EQ(store.GetProperty(L"B"), L"[Bad]");
    EXPECT_EQ(store.GetProperty(L"C"), L"[Z]");
}

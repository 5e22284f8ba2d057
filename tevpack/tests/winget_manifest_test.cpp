/*
 * Checks how a winget manifest is filled, judged, worded and written. A table changes one value of
 * a good manifest at a time and compares the exact message from WingetFaults. Compiled payloads
 * then show which values WingetManifestFor takes from the payload and which from the options, and
 * what it reports when the payload cannot supply one. The last tests look at the quoting in
 * WingetYaml and at WriteWingetManifest, which adds the digest of the setup file and must leave an
 * older manifest alone when it fails.
 */
#include "winget_manifest.h"

#include "workspace.h"

#include <filesystem>
#include <functional>

namespace {

using tevpack::WingetManifest;

// A manifest whose every value keeps the format's rules.
WingetManifest GoodManifest()
{
    // WingetFaults must find nothing wrong here: the table's cases rely on their own change being
    // the only possible source of a fault.
    WingetManifest manifest;
    manifest.packageIdentifier = "Example.HelloTEV";
    manifest.packageVersion = "1.0";
    manifest.packageLocale = "en-US";
    manifest.publisher = "TEV Examples";
    manifest.packageName = "Hello TEV";
    manifest.license = "Proprietary";
    manifest.shortDescription = "A small product made with TEV.";
    manifest.installerUrl = "https://example.invalid/hello-setup.exe";
    manifest.scope = "machine";
    manifest.productCode = "{7E1A0001-HELLO}";
    return manifest;
}

std::string Times(size_t count, const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < count; ++i)
        out += text;
    return out;
}

struct ValueCase {
    const char* name;
    // Gets a fresh copy of the good manifest to alter, so cases cannot affect one another.
    std::function<void(WingetManifest&)> change;
    std::string fault;  // empty: the value is accepted
};

// This and the texts below must stay above kValueCases. Objects of one source file are initialised
// from top to bottom, and the table joins these strings while it is being built.
const std::string kPart32 = Times(32, "p");
const std::string kBadNames = "may not hold blanks, control characters or any of \\ / : * ? \" < > |";
const std::string kBadParts = "must be 2 to 8 parts joined by dots (Publisher.Package), each of 1 to 32 characters";
const std::string kBadLocale =
    "must be a language tag such as en-US (letters: 2 or 3, then parts of 1 to 8 after dashes)";
const std::string kBadUrl = "must begin with http:// or https:// and name the file after it";

// The lengths sit right at the limits. Four parts of 32 with three dots make 131, one with 29 for
// its last part makes 128, and 10 + 2039 makes a URL of 2049. A message about length or encoding
// leaves the value out, the others quote it. The bytes c0 af are a slash in two bytes where one
// would do, which UTF-8 forbids. That literal is split before the b, since b would otherwise be
// read as another hex digit.
const ValueCase kValueCases[] = {
    {"IdentifierOfOnePart", [](auto& m) { m.packageIdentifier = "Example"; },
     "PackageIdentifier 'Example' (--package-id) " + kBadParts},
    {"IdentifierOfNineParts", [](auto& m) { m.packageIdentifier = "a.b.c.d.e.f.g.h.i"; },
     "PackageIdentifier 'a.b.c.d.e.f.g.h.i' (--package-id) " + kBadParts},
    {"IdentifierWithAnEmptyPart", [](auto& m) { m.packageIdentifier = "Example..Hello"; },
     "PackageIdentifier 'Example..Hello' (--package-id) " + kBadParts},
    {"IdentifierEndingWithADot", [](auto& m) { m.packageIdentifier = "Example.Hello."; },
     "PackageIdentifier 'Example.Hello.' (--package-id) " + kBadParts},
    {"IdentifierPartOf33", [](auto& m) { m.packageIdentifier = "Example." + kPart32 + "q"; },
     "PackageIdentifier 'Example." + kPart32 + "q' (--package-id) " + kBadParts},
    {"IdentifierWithABlank", [](auto& m) { m.packageIdentifier = "Example.Hello TEV"; },
     "PackageIdentifier 'Example.Hello TEV' (--package-id) " + kBadNames},
    {"IdentifierWithANoBreakSpace", [](auto& m) { m.packageIdentifier = "Example.Hello\u00a0TEV"; },
     "PackageIdentifier 'Example.Hello\u00a0TEV' (--package-id) " + kBadNames},
    {"IdentifierWithASlash", [](auto& m) { m.packageIdentifier = "Example/Hello.TEV"; },
     "PackageIdentifier 'Example/Hello.TEV' (--package-id) " + kBadNames},
    {"IdentifierOver128",
     [](auto& m) { m.packageIdentifier = kPart32 + "." + kPart32 + "." + kPart32 + "." + kPart32; },
     "PackageIdentifier (--package-id) must be 1 to 128 characters long, not 131"},
    {"VersionWithAColon", [](auto& m) { m.packageVersion = "1:0"; },
     "PackageVersion '1:0' ([payload] version) may not hold control characters or any of \\ / : * ? \" < > |"},
    {"VersionWithATab", [](auto& m) { m.packageVersion = "1.0\t"; },
     "PackageVersion '1.0\t' ([payload] version) may not hold control characters or any of \\ / : * ? \" < > |"},
    {"EmptyVersion", [](auto& m) { m.packageVersion = ""; },
     "PackageVersion ([payload] version) must be 1 to 128 characters long, not 0"},
    {"LocaleThatIsAWord", [](auto& m) { m.packageLocale = "english"; },
     "PackageLocale 'english' (--locale) " + kBadLocale},
    {"LocaleWithAPartOf9", [](auto& m) { m.packageLocale = "en-abcdefghi"; },
     "PackageLocale 'en-abcdefghi' (--locale) " + kBadLocale},
    {"LocaleWithADigit", [](auto& m) { m.packageLocale = "es-419"; },
     "PackageLocale 'es-419' (--locale) " + kBadLocale},
    {"LocaleOver20", [](auto& m) { m.packageLocale = "en-abcdefgh-abcdefgh-a"; },
     "PackageLocale (--locale) must be 1 to 20 characters long, not 22"},
    {"PublisherOfOneCharacter", [](auto& m) { m.publisher = "X"; },
     "Publisher (RegisterProduct's publisher) must be 2 to 256 characters long, not 1"},
    // Counted in characters: 257 of two bytes each.
    {"PublisherOf257Characters", [](auto& m) { m.publisher = Times(257, "\u00e9"); },
     "Publisher (RegisterProduct's publisher) must be 2 to 256 characters long, not 257"},
    {"NameOfOneCharacter", [](auto& m) { m.packageName = "H"; },
     "PackageName ([payload] name) must be 2 to 256 characters long, not 1"},
    {"LicenseOfTwoCharacters", [](auto& m) { m.license = "MI"; },
     "License (--license) must be 3 to 512 characters long, not 2"},
    {"LicenseThatIsNoUtf8", [](auto& m) { m.license = "Pro\xff"; }, "License (--license) is not UTF-8 text"},
    {"LicenseWithAnOverlongSlash", [](auto& m) { m.license = "a\xc0\xaf" "b"; },
     "License (--license) is not UTF-8 text"},
    {"DescriptionOf257", [](auto& m) { m.shortDescription = Times(257, "d"); },
     "ShortDescription (--description) must be 3 to 256 characters long, not 257"},
    {"UrlOfAnotherScheme", [](auto& m) { m.installerUrl = "ftp://example.invalid/a.exe"; },
     "InstallerUrl 'ftp://example.invalid/a.exe' (--installer-url) " + kBadUrl},
    {"UrlWithNothingAfterTheScheme", [](auto& m) { m.installerUrl = "https://"; },
     "InstallerUrl 'https://' (--installer-url) " + kBadUrl},
    {"UrlOfTwoLines", [](auto& m) { m.installerUrl = "https://a/b\nc"; },
     "InstallerUrl 'https://a/b\nc' (--installer-url) must be one line"},
    {"UrlOver2048", [](auto& m) { m.installerUrl = "https://a/" + Times(2039, "b"); },
     "InstallerUrl (--installer-url) must be 1 to 2048 characters long, not 2049"},
    {"ScopeOfNeither", [](auto& m) { m.scope = "system"; },
     "Scope 'system' (RegisterProduct's scope) must be machine or user"},
    {"ScopeEmpty", [](auto& m) { m.scope = ""; }, "Scope '' (RegisterProduct's scope) must be machine or user"},

    // The edges that hold.
    {"ShortestIdentifier", [](auto& m) { m.packageIdentifier = "A.B"; }, ""},
    {"IdentifierOfEightParts", [](auto& m) { m.packageIdentifier = "a.b.c.d.e.f.g." + kPart32; }, ""},
    {"IdentifierOf128",
     [](auto& m) { m.packageIdentifier = kPart32 + "." + kPart32 + "." + kPart32 + "." + Times(29, "p"); }, ""},
    {"IdentifierOutsideAscii", [](auto& m) { m.packageIdentifier = "Éditions.Grün"; }, ""},
    {"VersionWithBlanksAndSigns", [](auto& m) { m.packageVersion = "2.0 beta+1"; }, ""},
    {"LocaleOfThreeParts", [](auto& m) { m.packageLocale = "sr-Latn-RS"; }, ""},
    {"PrivateLocale", [](auto& m) { m.packageLocale = "x-klingon"; }, ""},
    {"PublisherOf256Characters", [](auto& m) { m.publisher = Times(256, "\u00e9"); }, ""},
    {"UrlInCapitals", [](auto& m) { m.installerUrl = "HTTP://EXAMPLE.INVALID/A.EXE"; }, ""},
    {"UserScope", [](auto& m) { m.scope = "user"; }, ""},
};

class WingetValueTest : public ::testing::TestWithParam<ValueCase> {};

// One broken rule must give one message. A value that is too long, for example, may not be
// reported for its form as well.
TEST_P(WingetValueTest, BreaksOneRuleOrNone)
{
    WingetManifest manifest = GoodManifest();
    GetParam().change(manifest);
    const std::vector<std::string> faults = tevpack::WingetFaults(manifest);
    if (GetParam().fault.empty()) {
        // GoogleTest evaluates the streamed part only when the check fails, so front() is not
        // called on an empty list.
        EXPECT_TRUE(faults.empty()) << faults.front();
    } else {
        // Stops the test before faults[0] is read from an empty list.
        ASSERT_EQ(faults.size(), 1u);
        EXPECT_EQ(faults[0], GetParam().fault);
    }
}

// The names must be unique within the suite, or GoogleTest refuses to register them.
INSTANTIATE_TEST_SUITE_P(Cases, WingetValueTest, ::testing::ValuesIn(kValueCases),
                         [](const auto& info) { return info.param.name; });

class WingetManifestTest : public Workspace {
protected:
    // The minimal manifest with `properties` added to [properties] and
    // `steps` after its files.
    std::optional<tevpack::Payload> Payload(const std::string& steps, const std::string& properties = "")
    {
        std::string manifest = MinimalManifest(steps);
        // Placed just before the next heading, the lines still belong to [properties]. They need
        // their own line ends, or the heading would be joined to the last of them.
        manifest.insert(manifest.find("[install]"), properties);
        Write("files/tool.txt", "tool\n");
        std::vector<std::string> messages;
        auto payload = Compile(manifest, messages);
        // An ASSERT can be used only in a function that returns void, so this one merely records
        // the failure. The callers assert the payload themselves before they dereference it.
        EXPECT_TRUE(payload) << (messages.empty() ? "" : messages.front());
        return payload;
    }
};

// Ends with a line break, so that several of these steps can be put one after another.
constexpr char kRegistration[] =
    "[[steps]]\ncommand = \"RegisterProduct\"\nscope = \"user\"\nname = \"Tool\"\npublisher = \"Acme\"\n";

TEST_F(WingetManifestTest, TakesThePayloadsValuesAndTheOptions)
{
    const auto payload = Payload(kRegistration);
    ASSERT_TRUE(payload);
    // No locale is set, so the en-US expected below is the default.
    tevpack::WingetOptions options;
    options.packageIdentifier = "Acme.Tool";
    options.license = "MIT";
    options.shortDescription = "A tool.";
    options.installerUrl = "https://example.invalid/tool.exe";
    std::vector<std::string> faults;
    const WingetManifest manifest = tevpack::WingetManifestFor(*payload, options, faults);
    EXPECT_TRUE(faults.empty()) << faults.front();
    EXPECT_EQ(manifest.packageIdentifier, "Acme.Tool");
    EXPECT_EQ(manifest.packageVersion, "1.0");
    EXPECT_EQ(manifest.packageLocale, "en-US");
    // The publisher and the scope come from the RegisterProduct step, the name, version and code
    // from the payload itself.
    EXPECT_EQ(manifest.publisher, "Acme");
    EXPECT_EQ(manifest.packageName, "Tool");
    EXPECT_EQ(manifest.license, "MIT");
    EXPECT_EQ(manifest.shortDescription, "A tool.");
    EXPECT_EQ(manifest.installerUrl, "https://example.invalid/tool.exe");
    EXPECT_EQ(manifest.scope, "user");
    EXPECT_EQ(manifest.productCode, "{T-1}");
    // Filling the manifest and judging its values are separate calls, and an empty list from the
    // first says nothing about the second.
    EXPECT_TRUE(tevpack::WingetFaults(manifest).empty());
}

TEST_F(WingetManifestTest, RefusesWhatThePayloadCannotSay)
{
    // The minimal manifest takes steps 10 and 20, so the three registrations become 30, 40 and 50.
    // Steps 30 and 40 agree on scope and publisher, and the message names the first step together
    // with the one that differs from it. In the last case VENDOR does have a value in the
    // manifest, but the setup can be run with another, so the token is refused all the same.
    const struct {
        const char* name;
        std::string steps;
        std::string properties;
        const char* fault;
    } cases[] = {
        {"no registration", "", "",
         "the payload has no RegisterProduct step: a package manager finds the installed product by the entry that "
         "step makes (its code, scope and publisher)"},
        {"two scopes",
         std::string(kRegistration) + kRegistration
             + "[[steps]]\ncommand = \"RegisterProduct\"\nscope = \"machine\"\nname = \"Tool\"\npublisher = \"Acme\"\n",
         "",
         "the RegisterProduct steps 30 and 50 differ in scope or publisher, and the manifest can name only one of "
         "each"},
        {"a publisher made at install time",
         "[[steps]]\ncommand = \"RegisterProduct\"\nscope = \"user\"\nname = \"Tool\"\npublisher = \"[VENDOR]\"\n",
         "VENDOR = \"Acme\"\n",
         "Publisher '[VENDOR]' (RegisterProduct's publisher) holds a token, whose value is known only when the setup "
         "runs; write the publisher as it is"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        const auto payload = Payload(item.steps, item.properties);
        ASSERT_TRUE(payload);
        std::vector<std::string> faults;
        // The options are empty, yet no fault about the missing license or URL is expected: only
        // what the payload lacks is reported here.
        tevpack::WingetManifestFor(*payload, {}, faults);
        ASSERT_EQ(faults.size(), 1u);
        EXPECT_EQ(faults[0], item.fault);
    }
}

TEST_F(WingetManifestTest, QuotesEveryTextSoThatItReadsBackAsWritten)
{
    WingetManifest manifest = GoodManifest();
    manifest.shortDescription = "Says \"hi\" \\ twice:\n\tonce # then\u0085again\u2028and caf\u00e9";
    // Any text of a digest's length will do, as it only has to come out again unchanged.
    const std::string text = tevpack::WingetYaml(manifest, std::string(64, 'A'));
    EXPECT_NE(text.find("\nPackageVersion: \"1.0\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nShortDescription: \"Says \\\"hi\\\" \\\\ twice:\\n\\tonce # then\\x85again\\u2028and "
                        "caf\u00e9\"\n"),
              std::string::npos)
        << text;
    // The line break in front and the four blanks pin the nesting as well, since in YAML the
    // indentation decides which mapping a key belongs to.
    EXPECT_NE(text.find("\n    ProductCode: \"{7E1A0001-HELLO}\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n    InstallerSha256: " + std::string(64, 'A') + "\n"), std::string::npos) << text;
}

TEST_F(WingetManifestTest, WritesTheDigestOfTheSetupFileAsItLies)
{
    Write("setup.exe", "abc");
    std::string error;
    // The test makes neither winget nor winget/new, so the writer has to create both levels.
    ASSERT_TRUE(tevpack::WriteWingetManifest(GoodManifest(), root / "setup.exe", root / "winget/new", error)) << error;
    // The file is named after the package identifier, with .yaml added.
    const std::string text = Read("winget/new/Example.HelloTEV.yaml");
    // SHA-256 of "abc", from the standard's own examples.
    EXPECT_NE(text.find("\n    InstallerSha256: BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD\n"),
              std::string::npos)
        << text;
    // Once the write has succeeded, only the file with the final name may remain.
    EXPECT_FALSE(std::filesystem::exists(root / "winget/new/Example.HelloTEV.yaml.partial"));
}

TEST_F(WingetManifestTest, AFailedWriteLeavesTheOlderManifest)
{
    // Lies where the manifest of the same package would go, so a write that opened its target too
    // early would destroy it.
    Write("winget/Example.HelloTEV.yaml", "older");
    Write("setup.exe", "abc");
    // A plain file where the second case asks for a folder, so that making the folder fails.
    Write("file", "");
    const struct {
        const char* name;
        std::filesystem::path setup;
        std::filesystem::path folder;
        // Only the beginning of the message. For the folder it ends at the colon, because the
        // system's own reason follows and its wording differs between platforms.
        std::string error;
    } cases[] = {
        {"no setup file", root / "none.exe", root / "winget", "cannot open " + (root / "none.exe").string()},
        {"a file for the folder", root / "setup.exe", root / "file",
         "cannot make the folder " + (root / "file").string() + ": "},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        std::string error;
        EXPECT_FALSE(tevpack::WriteWingetManifest(GoodManifest(), item.setup, item.folder, error));
        // A match at position 0 means the message starts with the expected text.
        EXPECT_EQ(error.rfind(item.error, 0), 0u) << error;
        EXPECT_EQ(Read("winget/Example.HelloTEV.yaml"), "older");
        EXPECT_FALSE(std::filesystem::exists(root / "winget/Example.HelloTEV.yaml.partial"));
    }
}

} // namespace

#include "winget_manifest.h"

#include "sha256.h"
#include "tokens.h"
#include "utf8_path.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <system_error>

namespace tevpack {

namespace fs = std::filesystem;

namespace {

constexpr char kRegisterProduct[] = "RegisterProduct";

// The characters that no identifier or version may hold (besides control
// characters): those Windows refuses in a file name, since the package
// manager's sources name folders and files after both.
constexpr char32_t kNotInNames[] = U"\\/:*?\"<>|";

// The text's code points; nothing when it is not UTF-8.
std::optional<std::u32string> CodePoints(const std::string& text)
{
    std::u32string points;
    for (size_t at = 0; at < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[at]);
        const int length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
        if (length == 0 || at + length > text.size())
            return std::nullopt;
        char32_t point = length == 1 ? lead : lead & (0x7f >> length);
        for (int i = 1; i < length; ++i) {
            const unsigned char next = static_cast<unsigned char>(text[at + i]);
            if ((next >> 6) != 2)
                return std::nullopt;
            point = point << 6 | (next & 0x3f);
        }
        static constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < kShortest[length] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff))
            return std::nullopt;
        points += point;
        at += length;
    }
    return points;
}

// What the format's patterns mean by \s (their regular expressions are
// ECMAScript's).
bool IsBlank(char32_t point)
{
    return (point >= 0x09 && point <= 0x0d) || point == 0x20 || point == 0xa0 || point == 0x1680
        || (point >= 0x2000 && point <= 0x200a) || point == 0x2028 || point == 0x2029 || point == 0x202f
        || point == 0x205f || point == 0x3000 || point == 0xfeff;
}

bool IsControl(char32_t point) { return point < 0x20; }

bool IsNameCharacter(char32_t point)
{
    return !IsControl(point) && std::u32string_view(kNotInNames).find(point) == std::u32string_view::npos;
}

bool IsLetters(std::u32string_view text, size_t least, size_t most)
{
    return text.size() >= least && text.size() <= most && std::all_of(text.begin(), text.end(), [](char32_t c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
           });
}

std::vector<std::u32string_view> Split(std::u32string_view text, char32_t separator)
{
    std::vector<std::u32string_view> parts;
    for (size_t start = 0;;) {
        const size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::u32string_view::npos ? std::u32string_view::npos : end - start));
        if (end == std::u32string_view::npos)
            return parts;
        start = end + 1;
    }
}

// Publisher.Package: 2 to 8 parts of 1 to 32 characters, none a dot, a
// blank or a character that a file name cannot hold.
std::string IdentifierFault(std::u32string_view id)
{
    if (!std::all_of(id.begin(), id.end(), [](char32_t c) { return c == '.' || (IsNameCharacter(c) && !IsBlank(c)); }))
        return "may not hold blanks, control characters or any of \\ / : * ? \" < > |";
    const std::vector<std::u32string_view> parts = Split(id, '.');
    if (parts.size() < 2 || parts.size() > 8
        || std::any_of(parts.begin(), parts.end(), [](std::u32string_view p) { return p.empty() || p.size() > 32; }))
        return "must be 2 to 8 parts joined by dots (Publisher.Package), each of 1 to 32 characters";
    return {};
}

std::string VersionFault(std::u32string_view version)
{
    if (!std::all_of(version.begin(), version.end(), IsNameCharacter))
        return "may not hold control characters or any of \\ / : * ? \" < > |";
    return {};
}

// A language tag: "en", "en-US", "sr-Latn-RS", or one of the forms "i-..."
// and "x-..."; each further part 1 to 8 letters.
std::string LocaleFault(std::u32string_view locale)
{
    const std::vector<std::u32string_view> parts = Split(locale, '-');
    size_t first = 1;
    bool whole = IsLetters(parts[0], 2, 3);
    if (!whole && parts.size() > 1 && (parts[0] == U"i" || parts[0] == U"I")) {
        whole = IsLetters(parts[1], 1, locale.size());
        first = 2;
    } else if (!whole && parts.size() > 1 && (parts[0] == U"x" || parts[0] == U"X")) {
        whole = IsLetters(parts[1], 1, 8);
        first = 2;
    }
    for (size_t i = first; whole && i < parts.size(); ++i)
        whole = IsLetters(parts[i], 1, 8);
    if (!whole)
        return "must be a language tag such as en-US (letters: 2 or 3, then parts of 1 to 8 after dashes)";
    return {};
}

// http:// or https:// (in any letter case) and at least one character
// more, all on one line.
std::string UrlFault(std::u32string_view url)
{
    auto lower = [](char32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    std::u32string head;
    for (char32_t c : url.substr(0, 8))
        head += lower(c);
    const size_t rest = head.starts_with(U"https://") ? 8 : head.starts_with(U"http://") ? 7 : 0;
    if (rest == 0 || url.size() == rest)
        return "must begin with http:// or https:// and name the file after it";
    if (url.find_first_of(U"\n\r\u2028\u2029") != std::u32string_view::npos)
        return "must be one line";
    return {};
}

std::string ScopeFault(std::u32string_view scope)
{
    if (scope != U"machine" && scope != U"user")
        return "must be machine or user";
    return {};
}

struct FieldRule {
    const char* field;
    const char* from;  // where its value came from, for the message
    std::string WingetManifest::*value;
    size_t least;
    size_t most;
    std::string (*pattern)(std::u32string_view);  // may be null
};

// The format's rules for each field, in the manifest's order.
const FieldRule kRules[] = {
    {"PackageIdentifier", "--package-id", &WingetManifest::packageIdentifier, 1, 128, IdentifierFault},
    {"PackageVersion", "[payload] version", &WingetManifest::packageVersion, 1, 128, VersionFault},
    {"PackageLocale", "--locale", &WingetManifest::packageLocale, 1, 20, LocaleFault},
    {"Publisher", "RegisterProduct's publisher", &WingetManifest::publisher, 2, 256, nullptr},
    {"PackageName", "[payload] name", &WingetManifest::packageName, 2, 256, nullptr},
    {"License", "--license", &WingetManifest::license, 3, 512, nullptr},
    {"ShortDescription", "--description", &WingetManifest::shortDescription, 3, 256, nullptr},
    {"InstallerUrl", "--installer-url", &WingetManifest::installerUrl, 1, 2048, UrlFault},
    {"Scope", "RegisterProduct's scope", &WingetManifest::scope, 0, SIZE_MAX, ScopeFault},
    {"ProductCode", "[payload] code", &WingetManifest::productCode, 1, 255, nullptr},
};

// A double-quoted YAML scalar: quotes, backslashes and every character
// that YAML does not print as itself (control characters, DEL, C1 controls
// and the Unicode line separators, which YAML 1.1 readers take as line
// breaks) escaped. The text is UTF-8 already (checked).
std::string Quoted(const std::string& text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "\"";
    const std::u32string points = CodePoints(text).value_or(U"");
    size_t at = 0;
    for (char32_t point : points) {
        const size_t length = point < 0x80 ? 1 : point < 0x800 ? 2 : point < 0x10000 ? 3 : 4;
        if (point == '"' || point == '\\') {
            out += '\\';
            out += static_cast<char>(point);
        } else if (point == '\n') {
            out += "\\n";
        } else if (point == '\t') {
            out += "\\t";
        } else if (point < 0x20 || point == 0x7f || (point >= 0x80 && point <= 0x9f)) {
            out += "\\x";
            out += kHex[point >> 4];
            out += kHex[point & 15];
        } else if (point == 0x2028 || point == 0x2029) {
            out += point == 0x2028 ? "\\u2028" : "\\u2029";
        } else {
            out.append(text, at, length);
        }
        at += length;
    }
    return out + "\"";
}

} // namespace

WingetManifest WingetManifestFor(const Payload& payload, const WingetOptions& options,
                                 std::vector<std::string>& faults)
{
    WingetManifest manifest;
    manifest.packageIdentifier = options.packageIdentifier;
    manifest.packageLocale = options.packageLocale;
    manifest.license = options.license;
    manifest.shortDescription = options.shortDescription;
    manifest.installerUrl = options.installerUrl;
    manifest.productCode = payload.code;
    for (const auto& [name, value] : payload.properties) {
        if (name == "ProductName")
            manifest.packageName = value;
        else if (name == "ProductVersion")
            manifest.packageVersion = value;
    }

    // The entry that RegisterProduct makes is how the package manager finds
    // the product installed: the manifest's scope and publisher must be the
    // entry's.
    const auto table = std::find_if(payload.commands.begin(), payload.commands.end(),
                                    [](const CommandTable& command) { return command.command == kRegisterProduct; });
    const StepRow* registration = nullptr;
    for (const StepRow& step : payload.steps) {
        if (table == payload.commands.end() || step.command != kRegisterProduct)
            continue;
        auto column = [&](const char* name) {
            const size_t at = std::find(table->columns.begin(), table->columns.end(), name) - table->columns.begin();
            return at < step.values.size() ? step.values[at] : std::string();
        };
        if (!registration) {
            registration = &step;
            manifest.scope = column("scope");
            manifest.publisher = column("publisher");
        } else if (column("scope") != manifest.scope || column("publisher") != manifest.publisher) {
            faults.push_back("the RegisterProduct steps " + std::to_string(registration->sequence) + " and "
                             + std::to_string(step.sequence)
                             + " differ in scope or publisher, and the manifest can name only one of each");
        }
    }
    if (!registration)
        faults.push_back("the payload has no RegisterProduct step: a package manager finds the installed product "
                         "by the entry that step makes (its code, scope and publisher)");
    if (!FindTokens(manifest.publisher).empty())
        faults.push_back("Publisher '" + manifest.publisher + "' (RegisterProduct's publisher) holds a token, "
                         "whose value is known only when the setup runs; write the publisher as it is");
    return manifest;
}

std::vector<std::string> WingetFaults(const WingetManifest& manifest)
{
    std::vector<std::string> faults;
    for (const FieldRule& rule : kRules) {
        const std::string& value = manifest.*rule.value;
        const std::string named = std::string(rule.field) + " '" + value + "' (" + rule.from + ")";
        const std::optional<std::u32string> points = CodePoints(value);
        if (!points) {
            faults.push_back(std::string(rule.field) + " (" + rule.from + ") is not UTF-8 text");
            continue;
        }
        if (points->size() < rule.least || points->size() > rule.most) {
            faults.push_back(std::string(rule.field) + " (" + rule.from + ") must be " + std::to_string(rule.least)
                             + " to " + std::to_string(rule.most) + " characters long, not "
                             + std::to_string(points->size()));
            continue;
        }
        if (rule.pattern) {
            if (const std::string fault = rule.pattern(*points); !fault.empty())
                faults.push_back(named + " " + fault);
        }
    }
    return faults;
}

std::string WingetYaml(const WingetManifest& manifest, const std::string& sha256)
{
    // The schema line lets an editor check the file as it is written; the
    // package manager reads it as a comment.
    std::string text = "# yaml-language-server: $schema=https://aka.ms/winget-manifest.singleton.1.6.0.schema.json\n";
    text += "PackageIdentifier: " + Quoted(manifest.packageIdentifier) + "\n";
    text += "PackageVersion: " + Quoted(manifest.packageVersion) + "\n";
    text += "PackageLocale: " + Quoted(manifest.packageLocale) + "\n";
    text += "Publisher: " + Quoted(manifest.publisher) + "\n";
    text += "PackageName: " + Quoted(manifest.packageName) + "\n";
    text += "License: " + Quoted(manifest.license) + "\n";
    text += "ShortDescription: " + Quoted(manifest.shortDescription) + "\n";
    text += "Installers:\n";
    // TEV's programs are 32-bit, whatever the machine.
    text += "  - Architecture: x86\n";
    text += "    InstallerType: exe\n";
    text += "    InstallerUrl: " + Quoted(manifest.installerUrl) + "\n";
    text += "    InstallerSha256: " + sha256 + "\n";
    // The single-file setup's own quiet levels: nothing shown, and the
    // progress shown without a question.
    text += "    InstallerSwitches:\n";
    text += "      Silent: /quiet\n";
    text += "      SilentWithProgress: /passive\n";
    text += "    Scope: " + manifest.scope + "\n";
    text += "    ProductCode: " + Quoted(manifest.productCode) + "\n";
    text += "ManifestType: singleton\n";
    text += "ManifestVersion: 1.6.0\n";
    return text;
}

bool WriteWingetManifest(const WingetManifest& manifest, const fs::path& setupFile, const fs::path& folder,
                         std::string& error)
{
    // The digest of the file as it lies on disk, read back after it was put
    // in place: what a download of it will be.
    std::ifstream in(setupFile, std::ios::binary);
    if (!in.is_open()) {
        error = "cannot open " + Utf8(setupFile);
        return false;
    }
    Sha256 hash;
    std::vector<char> chunk(1 << 20);
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        hash.Add(chunk.data(), static_cast<size_t>(in.gcount()));
    }
    if (in.bad()) {
        error = "cannot read " + Utf8(setupFile);
        return false;
    }
    std::string digest = HexDigest(hash.Finish());
    std::transform(digest.begin(), digest.end(), digest.begin(), [](char c) { return c >= 'a' ? c - 'a' + 'A' : c; });
    const std::string text = WingetYaml(manifest, digest);

    std::error_code code;
    fs::create_directories(folder, code);
    if (code) {
        error = "cannot make the folder " + Utf8(folder) + ": " + code.message();
        return false;
    }
    const fs::path out = folder / PathFromUtf8(manifest.packageIdentifier + ".yaml");
    fs::path partial = out;
    partial += ".partial";
    {
        // Binary: the same bytes from tevpack.exe, without CR before LF.
        std::ofstream file(partial, std::ios::binary | std::ios::trunc);
        file.write(text.data(), static_cast<std::streamsize>(text.size()));
        file.close();
        if (!file) {
            fs::remove(partial, code);
            error = "cannot write " + Utf8(partial);
            return false;
        }
    }
    fs::rename(partial, out, code);
    if (code) {
        error = "cannot put " + Utf8(out) + " in place: " + code.message();
        std::error_code ignored;
        fs::remove(partial, ignored);
        return false;
    }
    return true;
}

} // namespace tevpack

#pragma once

// The package manager's manifest of a single-file setup: one YAML file in
// winget's singleton format, version 1.6.0, that names the setup by its URL
// and digest, says how to run it quietly and how the product it installs is
// found again (its entry's code and scope).
//
// Every value comes either from the payload (its name, version and code,
// and the scope and publisher of its RegisterProduct step, so that the
// manifest says what the installed entry will say) or from the command line
// (what a payload cannot know: the package's identifier, locale, license,
// description and where the file will be downloaded from). Each is checked
// against the format's rules before anything is written, since a package
// manager refuses the whole manifest for one bad field, long after the
// build.

#include "payload.h"

#include <filesystem>
#include <string>
#include <vector>

namespace tevpack {

// What the command line gives.
struct WingetOptions {
    std::string packageIdentifier;  // Publisher.Package
    std::string packageLocale = "en-US";
    std::string license;
    std::string shortDescription;
    std::string installerUrl;
};

// The manifest's values, all but the setup file's digest.
struct WingetManifest {
    std::string packageIdentifier;
    std::string packageVersion;
    std::string packageLocale;
    std::string publisher;
    std::string packageName;
    std::string license;
    std::string shortDescription;
    std::string installerUrl;
    std::string scope;  // "machine" or "user"
    std::string productCode;
};

// The manifest for `payload` with `options`. What the payload cannot give
// (no RegisterProduct step, steps that disagree, a publisher known only at
// install time) is added to `faults`, one line each.
WingetManifest WingetManifestFor(const Payload& payload, const WingetOptions& options,
                                 std::vector<std::string>& faults);

// Every rule of the format that a value breaks, one line each naming the
// field, where its value came from and the rule. Lengths are counted in
// characters, as the format counts them, not in UTF-8 bytes.
std::vector<std::string> WingetFaults(const WingetManifest& manifest);

// The manifest's text; `sha256` is the installer's digest in upper-case
// hexadecimal. Every value from outside is double-quoted, so that no text
// reads back as a number, a boolean or anything but itself ("1.0" stays a
// version, not a float).
std::string WingetYaml(const WingetManifest& manifest, const std::string& sha256);

// Writes `folder`/<PackageIdentifier>.yaml (making `folder` when missing)
// with the SHA-256 of `setupFile` as it lies on disk now. The file is
// written beside itself and put in place only when whole; on failure an
// older one is as it was and `error` says why.
bool WriteWingetManifest(const WingetManifest& manifest, const std::filesystem::path& setupFile,
                         const std::filesystem::path& folder, std::string& error);

} // namespace tevpack

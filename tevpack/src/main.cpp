// tevpack: builds a payload folder from a manifest, and shows what a payload
// will do.

#include "diagnostics.h"
#include "inspect.h"
#include "manifest.h"
#include "path_checks.h"
#include "payload_writer.h"
#include "setup_file_writer.h"
#include "utf8_path.h"
#include "winget_manifest.h"

#include <CLI/CLI.hpp>

#include <algorithm>

#include <iostream>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

namespace {

// These are the exit codes that kFooter explains to the user, so the two must change together.
constexpr int kSuccess = 0;
constexpr int kFailed = 1;
constexpr int kBadCommandLine = 2;

constexpr char kDescription[] =
    "tevpack compiles a payload manifest (TOML) into a payload folder: Install.db\n"
    "and the zipped assets, protected ones encrypted with the key made from the\n"
    "payload code. The same manifest and files always give the same bytes.\n";

constexpr char kFooter[] =
    "tevpack help [VERB] (or --help, -h, /? ; VERB --help for one verb) shows this.\n"
    "\n"
    "Examples:\n"
    "  tevpack build hello.toml -o build/hello\n"
    "  tevpack build hello.toml -o build/hello --setup HelloSetup.exe --setup-kit build/setupkit\n"
    "  tevpack build hello.toml -o build/hello --setup HelloSetup.exe --setup-kit build/setupkit \\\n"
    "      --winget build/winget --package-id Example.Hello --license MIT \\\n"
    "      --description \"Says hello.\" --installer-url https://example.invalid/HelloSetup.exe\n"
    "  tevpack inspect build/hello INSTALLDIR='C:\\Hello' INSTALL_EXTRAS=1\n"
    "\n"
    "Exit codes:\n"
    "  0  the build or inspection succeeded\n"
    "  1  the manifest or the payload is wrong (every fault is printed as\n"
    "     FILE:LINE:COLUMN: error: ...), or a value of the package manager's\n"
    "     manifest breaks its format's rules (--winget: ...); nothing was written\n"
    "  2  the command line is wrong\n";

struct BuildRequest {
    std::string manifest;
    std::string out;
    std::string setup;
    std::string kit;
    std::string winget;  // the folder of the package manager's manifest; empty: none
    tevpack::WingetOptions wingetOptions;
    bool quiet = false;
};

int Build(const BuildRequest& request)
{
    const std::string& out = request.out;
    const std::string& setup = request.setup;
    // The payload folder is replaced as a whole by the next build.
    auto inPayload = [&](const char* what, const std::string& path) {
        if (path.empty() || !tevpack::AtOrBelow(tevpack::PathFromUtf8(path), tevpack::PathFromUtf8(out)))
            return false;
        std::cerr << "tevpack: " << what << " " << path << " would lie inside the payload folder " << out
                  << "; nothing was written\n";
        return true;
    };
    if (inPayload("the setup file", setup) || inPayload("the --winget folder", request.winget))
        return kFailed;
    tevpack::Diagnostics diagnostics(request.manifest);
    const std::optional<tevpack::Payload> payload =
        tevpack::CompileManifest(tevpack::PathFromUtf8(request.manifest), diagnostics);
    for (const tevpack::Diagnostic& item : diagnostics.Items())
        std::cerr << diagnostics.Format(item) << "\n";
    if (!payload) {
        std::cerr << "tevpack: " << request.manifest << ": nothing was written\n";
        return kFailed;
    }
    // Every value of the package manager's manifest but the digest is known
    // now: a bad one stops the build before the payload is replaced.
    tevpack::WingetManifest winget;
    if (!request.winget.empty()) {
        std::vector<std::string> faults;
        winget = tevpack::WingetManifestFor(*payload, request.wingetOptions, faults);
        for (const std::string& fault : tevpack::WingetFaults(winget))
            faults.push_back(fault);
        for (const std::string& fault : faults)
            std::cerr << "tevpack: --winget: " << fault << "\n";
        if (!faults.empty()) {
            std::cerr << "tevpack: " << request.manifest << ": nothing was written\n";
            return kFailed;
        }
    }
    std::string error;
    if (!tevpack::WritePayload(*payload, tevpack::PathFromUtf8(out), error)) {
        std::cerr << "tevpack: " << error << "; " << out << " is unchanged\n";
        return kFailed;
    }
    if (!setup.empty()
        && !tevpack::WriteSetupFile(tevpack::PathFromUtf8(request.kit), tevpack::PathFromUtf8(out),
                                    tevpack::PathFromUtf8(setup), error)) {
        std::cerr << "tevpack: " << error << "; " << setup << " is unchanged\n";
        return kFailed;
    }
    if (!request.winget.empty()
        && !tevpack::WriteWingetManifest(winget, tevpack::PathFromUtf8(setup), tevpack::PathFromUtf8(request.winget),
                                         error)) {
        std::cerr << "tevpack: " << error << "; " << request.winget << " is unchanged\n";
        return kFailed;
    }
    if (!request.quiet) {
        size_t files = 0;
        for (const tevpack::AssetPlan& asset : payload->assets)
            files += asset.files.size();
        std::cout << "tevpack: built " << out << ": " << payload->steps.size() << " steps, "
                  << payload->assets.size() << " assets, " << files << " files\n";
        if (!setup.empty())
            std::cout << "tevpack: built the setup file " << setup << "\n";
        if (!request.winget.empty())
            std::cout << "tevpack: wrote the package manager's manifest "
                      << tevpack::Utf8(tevpack::PathFromUtf8(request.winget)
                                       / tevpack::PathFromUtf8(winget.packageIdentifier + ".yaml"))
                      << "\n";
    }
    return kSuccess;
}

int Inspect(const std::string& folder, const std::vector<std::string>& assignments, bool json)
{
    tevpack::Values values;
    for (const std::string& assignment : assignments) {
        const size_t equals = assignment.find('=');
        if (equals == 0 || equals == std::string::npos) {
            std::cerr << "tevpack: '" << assignment << "' is not NAME=VALUE\n";
            return kBadCommandLine;
        }
        values.push_back({assignment.substr(0, equals), assignment.substr(equals + 1)});
    }
    std::string out;
    std::string error;
    const bool whole = tevpack::InspectPayload(tevpack::PathFromUtf8(folder), values, json, out, error);
    std::cout << out;
    if (!whole) {
        std::cerr << "tevpack: " << error << "\n";
        return kFailed;
    }
    return kSuccess;
}

// The command line as UTF-8: on Windows argv is in the ANSI code page.
std::vector<std::string> Arguments(int argc, char** argv)
{
#ifdef _WIN32
    (void)argv;
    std::vector<std::string> arguments;
    // Takes the count into argc anew, since it belongs to the wide list and the caller's count
    // does not.
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &argc);
    for (int i = 0; wide && i < argc; ++i) {
        // With length -1 the size counts the closing null. For "ab" it is 3, so the string is made
        // 2 long, and the second call writes its null where the string already ends.
        const int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string text(size > 0 ? size - 1 : 0, '\0');
        // A size of 1 is an empty argument; it needs no second call but still takes its place in
        // the list.
        if (size > 1)
            WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text.data(), size, nullptr, nullptr);
        arguments.push_back(text);
    }
    // The array and its texts are one block that the caller must free with LocalFree, once the
    // copies are made.
    LocalFree(wide);
    return arguments;
#else
    return std::vector<std::string>(argv, argv + argc);
#endif
}

struct InspectRequest {
    std::string payload;
    std::vector<std::string> assignments;
    bool json = false;
};

CLI::App* AddBuild(CLI::App& app, BuildRequest& request)
{
    CLI::App* build = app.add_subcommand("build", "Builds the payload folder OUTDIR from MANIFEST. OUTDIR is "
                                                  "replaced only when the build succeeded.");
    build->add_option("MANIFEST", request.manifest, "the manifest, a .toml file")->required();
    build->add_option("-o,--out", request.out, "the payload folder to make (OUTDIR)")->required();
    build->add_flag("-q,--quiet", request.quiet, "print only warnings and errors");
    CLI::Option* setupOption = build->add_option(
        "--setup", request.setup,
        "also make FILE.exe, one program that holds the setup and the payload and runs tevsetup");
    build->add_option("--setup-kit", request.kit, "the folder of tevsetupfile.exe and the setup's programs and "
                                                  "libraries (build/setupkit)")
        ->needs(setupOption);
    setupOption->needs(build->get_option("--setup-kit"));

    // The package manager's manifest: the payload gives its name, version,
    // code, scope and publisher; these give the rest.
    tevpack::WingetOptions& winget = request.wingetOptions;
    CLI::Option* wingetOption = build->add_option(
        "--winget", request.winget,
        "also write DIR/<package id>.yaml, winget's manifest (singleton, 1.6.0) of the setup file, with its "
        "SHA-256; name, version, code, scope and publisher come from the payload and its RegisterProduct step");
    wingetOption->needs(setupOption);
    struct WingetValue {
        const char* name;
        std::string* value;
        const char* help;
    };
    const WingetValue wingetValues[] = {
        {"--package-id", &winget.packageIdentifier, "PackageIdentifier: Publisher.Package"},
        {"--license", &winget.license, "License: the license's name, such as MIT or Proprietary"},
        {"--description", &winget.shortDescription, "ShortDescription: what the package is, in one line"},
        {"--installer-url", &winget.installerUrl, "InstallerUrl: where the setup file is downloaded from"},
    };
    for (const WingetValue& value : wingetValues)
        wingetOption->needs(build->add_option(value.name, *value.value, value.help)->needs(wingetOption));
    build->add_option("--locale", winget.packageLocale, "PackageLocale, the language of the texts")
        ->needs(wingetOption)
        ->default_str("en-US");
    return build;
}

void AddInspect(CLI::App& app, InspectRequest& request)
{
    CLI::App* inspect = app.add_subcommand("inspect", "Shows what the payload in PAYLOAD will do: its steps in "
                                                      "order with their arguments and conditions, its assets and "
                                                      "files, its upgrade codes.");
    inspect->add_option("PAYLOAD", request.payload, "a payload folder holding Install.db")->required();
    inspect->add_option("NAME=VALUE", request.assignments, "properties to show the arguments expanded with");
    inspect->add_flag("--json", request.json, "print JSON for tools instead of text");
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App app{kDescription, "tevpack"};
    app.footer(kFooter);
    app.require_subcommand(1);
    BuildRequest request;
    CLI::App* build = AddBuild(app, request);
    InspectRequest inspect;
    AddInspect(app, inspect);

    try {
        // CLI11 takes the arguments after the program's name, last first.
        std::vector<std::string> arguments = Arguments(argc, argv);
        arguments.erase(arguments.begin());
        // As with tevhost: "help [VERB]" and "/?" ask for help too.
        for (std::string& argument : arguments) {
            if (argument == "/?")
                argument = "--help";
        }
        if (!arguments.empty() && arguments[0] == "help") {
            if (arguments.size() > 1 && (arguments[1] == "build" || arguments[1] == "inspect")) {
                std::cout << app.get_subcommand(arguments[1])->help();
            } else {
                std::cout << app.help();
            }
            return kSuccess;
        }
        std::reverse(arguments.begin(), arguments.end());
        app.parse(arguments);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::ParseError& error) {
        std::cerr << "tevpack: " << error.what() << "\n" << app.help() << std::flush;
        return kBadCommandLine;
    }
    if (build->parsed())
        return Build(request);
    return Inspect(inspect.payload, inspect.assignments, inspect.json);
}

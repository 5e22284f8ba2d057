// tevpack: builds a payload folder from a manifest, and shows what a payload
// will do.

#include "diagnostics.h"
#include "inspect.h"
#include "manifest.h"
#include "path_checks.h"
#include "payload_writer.h"
#include "setup_file_writer.h"
#include "utf8_path.h"

#include <CLI/CLI.hpp>

#include <algorithm>

#include <iostream>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

namespace {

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
    "  tevpack inspect build/hello INSTALLDIR='C:\\Hello' INSTALL_EXTRAS=1\n"
    "\n"
    "Exit codes:\n"
    "  0  the build or inspection succeeded\n"
    "  1  the manifest or the payload is wrong (every fault is printed as\n"
    "     FILE:LINE:COLUMN: error: ...); nothing was written\n"
    "  2  the command line is wrong\n";

int Build(const std::string& manifest, const std::string& out, const std::string& setup, const std::string& kit,
          bool quiet)
{
    // The payload folder is replaced as a whole by the next build.
    if (!setup.empty() && tevpack::AtOrBelow(tevpack::PathFromUtf8(setup), tevpack::PathFromUtf8(out))) {
        std::cerr << "tevpack: the setup file " << setup << " would lie inside the payload folder " << out
                  << "; nothing was written\n";
        return kFailed;
    }
    tevpack::Diagnostics diagnostics(manifest);
    const std::optional<tevpack::Payload> payload = tevpack::CompileManifest(tevpack::PathFromUtf8(manifest), diagnostics);
    for (const tevpack::Diagnostic& item : diagnostics.Items())
        std::cerr << diagnostics.Format(item) << "\n";
    if (!payload) {
        std::cerr << "tevpack: " << manifest << ": nothing was written\n";
        return kFailed;
    }
    std::string error;
    if (!tevpack::WritePayload(*payload, tevpack::PathFromUtf8(out), error)) {
        std::cerr << "tevpack: " << error << "; " << out << " is unchanged\n";
        return kFailed;
    }
    if (!setup.empty()
        && !tevpack::WriteSetupFile(tevpack::PathFromUtf8(kit), tevpack::PathFromUtf8(out), tevpack::PathFromUtf8(setup),
                                    error)) {
        std::cerr << "tevpack: " << error << "; " << setup << " is unchanged\n";
        return kFailed;
    }
    if (!quiet) {
        size_t files = 0;
        for (const tevpack::AssetPlan& asset : payload->assets)
            files += asset.files.size();
        std::cout << "tevpack: built " << out << ": " << payload->steps.size() << " steps, "
                  << payload->assets.size() << " assets, " << files << " files\n";
        if (!setup.empty())
            std::cout << "tevpack: built the setup file " << setup << "\n";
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
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &argc);
    for (int i = 0; wide && i < argc; ++i) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string text(size > 0 ? size - 1 : 0, '\0');
        if (size > 1)
            WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text.data(), size, nullptr, nullptr);
        arguments.push_back(text);
    }
    LocalFree(wide);
    return arguments;
#else
    return std::vector<std::string>(argv, argv + argc);
#endif
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App app{kDescription, "tevpack"};
    app.footer(kFooter);
    app.require_subcommand(1);

    std::string manifest;
    std::string out;
    bool quiet = false;
    CLI::App* build = app.add_subcommand("build", "Builds the payload folder OUTDIR from MANIFEST. OUTDIR is "
                                                  "replaced only when the build succeeded.");
    build->add_option("MANIFEST", manifest, "the manifest, a .toml file")->required();
    build->add_option("-o,--out", out, "the payload folder to make (OUTDIR)")->required();
    build->add_flag("-q,--quiet", quiet, "print only warnings and errors");
    std::string setup;
    std::string kit;
    CLI::Option* setupOption = build->add_option(
        "--setup", setup, "also make FILE.exe, one program that holds the setup and the payload and runs tevsetup");
    build->add_option("--setup-kit", kit, "the folder of tevsetupfile.exe and the setup's programs and libraries "
                                          "(build/setupkit)")
        ->needs(setupOption);
    setupOption->needs(build->get_option("--setup-kit"));

    std::string payload;
    std::vector<std::string> assignments;
    bool json = false;
    CLI::App* inspect = app.add_subcommand("inspect", "Shows what the payload in PAYLOAD will do: its steps in "
                                                      "order with their arguments and conditions, its assets and "
                                                      "files, its upgrade codes.");
    inspect->add_option("PAYLOAD", payload, "a payload folder holding Install.db")->required();
    inspect->add_option("NAME=VALUE", assignments, "properties to show the arguments expanded with");
    inspect->add_flag("--json", json, "print JSON for tools instead of text");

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
        return Build(manifest, out, setup, kit, quiet);
    return Inspect(payload, assignments, json);
}

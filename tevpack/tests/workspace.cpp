/*
 * Implements the test fixture that gives each test its own folder and takes a manifest through
 * compiling, writing and querying. Build relies on Compile, which stores the manifest in the
 * folder first, and Rows then reads the database that Build left in the output folder. Paths are
 * taken relative to the shared root, which SetUp must have set.
 */
#include "workspace.h"

#include "manifest.h"
#include "payload_writer.h"
#include "sqlite_db.h"

#include <fstream>
#include <sstream>
#include <unistd.h>

void Workspace::SetUp()
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (char& c : name) {
        if (c == '/')
            c = '_';
    }
    // The process id keeps test programs that run at the same time apart. Leftovers under the same
    // name are removed, so a test starts with an empty folder.
    root = std::filesystem::temp_directory_path() / ("tevpack-test-" + std::to_string(getpid())) / name;
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
}

void Workspace::TearDown()
{
    std::error_code ignored;
    // Removes the folder of the whole process, not just this test's; the error code overload keeps
    // a failed cleanup from throwing.
    std::filesystem::remove_all(root.parent_path(), ignored);
}

void Workspace::Write(const std::string& relative, const std::string& content)
{
    const std::filesystem::path file = root / relative;
    std::filesystem::create_directories(file.parent_path());
    // Binary mode keeps line ends as given, so sizes are exact: "tool\n" is 5 bytes. An existing
    // file is replaced.
    std::ofstream(file, std::ios::binary) << content;
}

std::string Workspace::Read(const std::filesystem::path& file) const
{
    std::ifstream in(file.is_absolute() ? file : root / file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::optional<tevpack::Payload> Workspace::Compile(const std::string& manifest, std::vector<std::string>& messages)
{
    Write("m.toml", manifest);
    tevpack::Diagnostics diagnostics("m.toml");
    auto payload = tevpack::CompileManifest(root / "m.toml", diagnostics);
    // Messages are appended to what the caller's list already holds, and may be there even when a
    // payload is returned.
    for (const tevpack::Diagnostic& item : diagnostics.Items())
        messages.push_back(diagnostics.Format(item));
    return payload;
}

std::string Workspace::Build(const std::string& manifest, const std::string& out)
{
    std::vector<std::string> messages;
    const auto payload = Compile(manifest, messages);
    std::string joined;
    for (const std::string& message : messages)
        joined += message + "\n";
    // An empty result means success, so a failure without diagnostics needs a text of its own.
    // Diagnostics of a manifest that compiled are dropped.
    if (!payload)
        return joined.empty() ? "failed without a message" : joined;
    std::string error;
    if (!tevpack::WritePayload(*payload, root / out, error))
        return error;
    return {};
}

std::vector<std::string> Workspace::Rows(const std::string& sql, const std::string& out) const
{
    tevpack::SqliteDb db;
    std::string error;
    std::vector<std::vector<std::string>> rows;
    if (!db.Open((root / out / "Install.db").string(), false, error) || !db.Query(sql, rows, error)) {
        // Marks the test as failed but lets it run on, with no rows.
        ADD_FAILURE() << error;
        return {};
    }
    std::vector<std::string> lines;
    for (const auto& row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i)
            line += (i ? "|" : "") + row[i];
        lines.push_back(line);
    }
    return lines;
}

// The extra text follows the [[files]] entry, so bare keys in it would belong to that entry. The
// test must write files/tool.txt itself before building.
std::string MinimalManifest(const std::string& extra)
{
    return "[payload]\nname = \"Tool\"\nversion = \"1.0\"\ncode = \"{T-1}\"\n"
           "[properties]\nINSTALLDIR = \"[ProgramFiles]\\\\Tool\"\n"
           "[install]\nfolders = [\"[INSTALLDIR]\"]\n"
           "[assets.app]\nkind = \"install-volume\"\n"
           "[[files]]\nsource = \"files/tool.txt\"\nto = \"[INSTALLDIR]\"\nasset = \"app\"\n"
        + extra;
}

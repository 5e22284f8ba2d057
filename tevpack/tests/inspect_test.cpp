/*
 * Builds real payloads in a scratch folder and checks what InspectPayload says of them, as text
 * and as JSON. The first test looks for single passages in the output, so other parts may change
 * freely. The damage tests then spoil one file of a finished payload each and expect a failure
 * that names that file. A folder that holds no payload must be refused as well.
 */
#include "inspect.h"

#include "workspace.h"

namespace {

class InspectTest : public Workspace {};

TEST_F(InspectTest, ShowsStepsConditionsAssetsAndExpansions)
{
    Write("files/tool.txt", "tool\n");
    std::string manifest = MinimalManifest(R"(
[[registry]]
root = "HKCU"
key = "Software\\Tool"
value = "[INSTALLDIR]"
condition = 'EXTRAS == "1" && (ProcessorFamily == "x64" || EXTRAS == "2")'
)");
    // Text put before a heading ends up in the table above it, so EXTRAS becomes a property. The
    // next line uses the same trick one table higher.
    manifest.insert(manifest.find("[install]"), "EXTRAS = \"\"\n");
    manifest.insert(manifest.find("[properties]"), "upgrades = [\"{T-0}\"]\n");
    ASSERT_EQ(Build(manifest), "");

    std::string text;
    std::string error;
    ASSERT_TRUE(tevpack::InspectPayload(root / "out", {{"INSTALLDIR", "C:\\T"}}, false, text, error)) << error;
    for (const char* expected :
         {"Payload Tool 1.0, code {T-1}\nUpgrades: {T-0}\n", "  app.zip (install-volume, 5 bytes)\n    INSTALLDIR/tool.txt (5 bytes)\n",
          "  30 RegistryWrite (TEVStdCommands #6)  if EXTRAS == \"1\" && (ProcessorFamily == \"x64\" || EXTRAS == \"2\")\n",
          "      value: [INSTALLDIR]  ->  C:\\T\n", "  20 InstallFile (TEVStdCommands #2)\n"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nin:\n" << text;

    // INSTALLDIR gets no value this time, and the value is expected as the manifest wrote it.
    std::string json;
    ASSERT_TRUE(tevpack::InspectPayload(root / "out", {}, true, json, error)) << error;
    for (const char* expected :
         {"\"upgrades\": [\"{T-0}\"]", "\"files\": [{\"name\": \"INSTALLDIR/tool.txt\", \"size\": 5}]",
          "\"condition\": \"EXTRAS == \\\"1\\\" && (ProcessorFamily == \\\"x64\\\" || EXTRAS == \\\"2\\\")\"",
          "\"value\": \"[INSTALLDIR]\""})
        EXPECT_NE(json.find(expected), std::string::npos) << expected << "\nin:\n" << json;
}

// An install fails on these; inspect used to show them as sound.
struct DamageCase {
    const char* name;
    void (*damage)(const std::filesystem::path& payload);
    const char* named;  // in the error
    bool shown;         // the rest is still shown
};

void TruncateDatabase(const std::filesystem::path& payload)
{
    std::filesystem::resize_file(payload / "Install.db", std::filesystem::file_size(payload / "Install.db") / 2);
}

void TruncateAsset(const std::filesystem::path& payload)
{
    // A zip ends with the record that leads to its list of entries. That record takes at least 22
    // bytes, so cutting 30 destroys it while the file itself remains.
    std::filesystem::resize_file(payload / "app.zip", std::filesystem::file_size(payload / "app.zip") - 30);
}

void RemoveAsset(const std::filesystem::path& payload)
{
    std::filesystem::remove(payload / "app.zip");
}

// Workspace is a fixture already, so only the parameter interface is added; TestWithParam would
// bring in a second testing::Test base.
class InspectDamageTest : public Workspace, public testing::WithParamInterface<DamageCase> {};

TEST_P(InspectDamageTest, FailsNamingWhatIsDamaged)
{
    const DamageCase& c = GetParam();
    Write("files/tool.txt", "tool\n");
    ASSERT_EQ(Build(MinimalManifest()), "");
    c.damage(root / "out");
    std::string text;
    std::string error;
    EXPECT_FALSE(tevpack::InspectPayload(root / "out", {}, false, text, error));
    EXPECT_NE(error.find(c.named), std::string::npos) << error;
    // Text and result are separate: a bad asset makes the call fail, yet the heading is still
    // written. Without a readable database there is nothing to head the text with.
    EXPECT_EQ(text.find("Payload Tool 1.0") != std::string::npos, c.shown) << text;
}

// The names become part of the test names, where GoogleTest takes only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Payloads, InspectDamageTest, testing::Values(
    DamageCase{"TruncatedDatabase", TruncateDatabase, "Install.db is damaged", false},
    DamageCase{"TruncatedAsset", TruncateAsset, "app.zip is damaged", true},
    DamageCase{"MissingAsset", RemoveAsset, "app.zip is missing", true}),
    [](const testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

TEST_F(InspectTest, AFolderWithoutInstallDbIsRefused)
{
    std::string out;
    std::string error;
    EXPECT_FALSE(tevpack::InspectPayload(root, {}, false, out, error));
    EXPECT_NE(error.find("no Install.db"), std::string::npos);
}

} // namespace

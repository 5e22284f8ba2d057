/*
 * Builds a small payload in the test's folder and checks what the inspection of it prints, first
 * as text and then as JSON. Both outputs are searched for fragments, so other parts of them may
 * change freely. A second test expects a folder without a database to be refused.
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
    // A TOML key belongs to the table header above it. Text inserted before [install] therefore
    // lands in [properties], and text before [properties] lands in [payload]; the extra text at
    // the manifest's end could reach neither.
    manifest.insert(manifest.find("[install]"), "EXTRAS = \"\"\n");
    manifest.insert(manifest.find("[properties]"), "upgrades = [\"{T-0}\"]\n");
    ASSERT_EQ(Build(manifest), "");

    std::string text;
    std::string error;
    // The INSTALLDIR given here is what the expansion after the arrow shows; the JSON call below
    // passes no values.
    ASSERT_TRUE(tevpack::InspectPayload(root / "out", {{"INSTALLDIR", "C:\\T"}}, false, text, error)) << error;
    for (const char* expected :
         {"Payload Tool 1.0, code {T-1}\nUpgrades: {T-0}\n", "  app.zip (install-volume, 5 bytes)\n    INSTALLDIR/tool.txt (5 bytes)\n",
          "  30 RegistryWrite (TEVStdCommands #6)  if EXTRAS == \"1\" && (ProcessorFamily == \"x64\" || EXTRAS == \"2\")\n",
          "      value: [INSTALLDIR]  ->  C:\\T\n", "  20 InstallFile (TEVStdCommands #2)\n"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nin:\n" << text;

    std::string json;
    ASSERT_TRUE(tevpack::InspectPayload(root / "out", {}, true, json, error)) << error;
    for (const char* expected :
         {"\"upgrades\": [\"{T-0}\"]", "\"files\": [{\"name\": \"INSTALLDIR/tool.txt\", \"size\": 5}]",
          "\"condition\": \"EXTRAS == \\\"1\\\" && (ProcessorFamily == \\\"x64\\\" || EXTRAS == \\\"2\\\")\"",
          "\"value\": \"[INSTALLDIR]\""})
        EXPECT_NE(json.find(expected), std::string::npos) << expected << "\nin:\n" << json;
}

TEST_F(InspectTest, AFolderWithoutInstallDbIsRefused)
{
    std::string out;
    std::string error;
    EXPECT_FALSE(tevpack::InspectPayload(root, {}, false, out, error));
    EXPECT_NE(error.find("no Install.db"), std::string::npos);
}

} // namespace

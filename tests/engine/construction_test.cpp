/*
 * Pins down the state of an engine right after construction, then its destruction and the two
 * exported operations. The engine has two constructors: one takes a location with upgrade codes,
 * the other a payload code, and the tests call them the first and second export. Both read the
 * same property map, but they differ in default mode and in which of location and code they fill
 * in. Later tests check that held commands are deleted in reverse order and that the exports leave
 * the caller's containers alone.
 */
#include "engine/tev_engine.h"
#include "tev/command.h"
#include "tev/engine.h"

#include "support/recording_log.h"

#include <gtest/gtest.h>

namespace {

// A null installMode leaves the property out, while an empty string stores it with no text. The
// two are separate cases even though they give the same modes.
struct ModeCase {
    const char* name;
    const wchar_t* installMode;  // null: property absent
    EngineMode firstExport;
    EngineMode secondExport;
};

class EngineModeTest : public testing::TestWithParam<ModeCase> {};

PropertyMap WithMode(const wchar_t* installMode)
{
    PropertyMap properties;
    if (installMode != nullptr)
        properties[L"installMode"] = installMode;
    return properties;
}

} // namespace

// The same map goes to both constructors, so a difference between the two modes comes from the
// constructor's own default: Install for a location, Uninstall for a code.
TEST_P(EngineModeTest, ModeComesFromInstallModeWithTheExportsDefault)
{
    RecordingLog log;
    RecordingController controller;
    const PropertyMap properties = WithMode(GetParam().installMode);
    TEVEngineWin first(&controller, log, L"C:\\payload", properties, {});
    TEVEngineWin second(&controller, log, L"CODE", properties);
    EXPECT_EQ(first.mode, GetParam().firstExport);
    EXPECT_EQ(second.mode, GetParam().secondExport);
}

// Only the exact spellings Reinstall and Uninstall change the mode. Other text, "Install"
// included, leaves the default, so an engine built from a code with "Install" still uninstalls.
INSTANTIATE_TEST_SUITE_P(Cases, EngineModeTest, testing::Values(
    ModeCase{"absent", nullptr, Install, Uninstall},
    ModeCase{"Install", L"Install", Install, Uninstall},
    ModeCase{"empty", L"", Install, Uninstall},
    ModeCase{"Reinstall", L"Reinstall", Reinstall, Reinstall},
    ModeCase{"Uninstall", L"Uninstall", Uninstall, Uninstall},
    ModeCase{"reinstall_small", L"reinstall", Install, Uninstall},
    ModeCase{"UNINSTALL_capitals", L"UNINSTALL", Install, Uninstall},
    ModeCase{"install_small", L"install", Install, Uninstall}),
    [](const testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

TEST(EngineConstruction, FirstExportCopiesLocationPropertiesAndUpgradeCodes)
{
    RecordingLog log;
    RecordingController controller;
    // CommonUninstall as a property must not set isCommonUninstall or payloadCode, since this
    // constructor is given no code.
    PropertyMap properties{{L"A", L"1"}, {L"veltoCode", L"CommonUninstall"}};
    std::vector<std::wstring> upgrades{L"OLD1", L"OLD2"};
    TEVEngineWin engine(&controller, log, L"C:\\payload", properties, upgrades);
    // The sources are changed after construction, so an engine that kept references to them would
    // fail the checks below.
    properties[L"A"] = L"changed";
    upgrades.clear();

    EXPECT_TRUE(engine.hasPayloadPath);
    EXPECT_EQ(engine.payloadPath, L"C:\\payload");
    EXPECT_EQ(engine.payloadCode, L"");
    EXPECT_EQ(engine.properties.GetProperty(L"A"), L"1");
    EXPECT_EQ(engine.upgradeCodes, (std::vector<std::wstring>{L"OLD1", L"OLD2"}));
    EXPECT_FALSE(engine.isCommonUninstall);
    EXPECT_FALSE(engine.isPatchPayload);
    EXPECT_EQ(engine.controller, &controller);
    // The logger points at a filter inside the engine itself, not at the log passed in, so it must
    // not be used after the engine is gone.
    EXPECT_EQ(engine.logger, &engine.logFilter);
    EXPECT_EQ(engine.rowsProcessed, 0);
    EXPECT_EQ(engine.totalAssetSize, 0u);
    EXPECT_FALSE(engine.database.IsOpen());
    EXPECT_EQ(engine.progress.lastPosition, -1);
    EXPECT_TRUE(log.messages.empty());
}

// The code argument replaces a veltoCode already in the map: "other" becomes P-1. The common
// uninstall is recognised by exact case only.
TEST(EngineConstruction, SecondExportStoresThePayloadCode)
{
    RecordingLog log;
    RecordingController controller;
    TEVEngineWin plain(&controller, log, L"P-1", {{L"veltoCode", L"other"}});
    EXPECT_FALSE(plain.hasPayloadPath);
    EXPECT_EQ(plain.payloadPath, L"");
    EXPECT_EQ(plain.payloadCode, L"P-1");
    EXPECT_EQ(plain.properties.GetProperty(L"veltoCode"), L"P-1");
    EXPECT_FALSE(plain.isCommonUninstall);
    EXPECT_TRUE(plain.upgradeCodes.empty());

    TEVEngineWin common(&controller, log, L"CommonUninstall", {});
    EXPECT_TRUE(common.isCommonUninstall);
    TEVEngineWin otherCase(&controller, log, L"commonuninstall", {});
    EXPECT_FALSE(otherCase.isCommonUninstall);
}

// Only the presence of the property counts, so an empty value and "0" both turn it on. The
// property name is case-sensitive.
TEST(EngineConstruction, PatchPayloadIsPresenceEvenWhenEmpty)
{
    RecordingLog log;
    RecordingController controller;
    EXPECT_TRUE(TEVEngineWin(&controller, log, L"C:\\p", {{L"patchPayload", L""}}, {}).isPatchPayload);
    EXPECT_TRUE(TEVEngineWin(&controller, log, L"CODE", {{L"patchPayload", L"0"}}).isPatchPayload);
    EXPECT_FALSE(TEVEngineWin(&controller, log, L"C:\\p", {{L"PatchPayload", L"1"}}, {}).isPatchPayload);
}

// Leading blanks and a sign are accepted and reading stops at the first character that is not a
// digit: "2x" gives 2, "x2" gives 0. An absent property also gives 0.
TEST(EngineConstruction, InstallFromCacheReadsLikeWcstol)
{
    RecordingLog log;
    RecordingController controller;
    const std::pair<const wchar_t*, int> cases[] = {
        {nullptr, 0}, {L"", 0}, {L"2", 2}, {L"  2", 2}, {L"+1", 1}, {L"-3", -3}, {L"2x", 2}, {L"x2", 0}};
    for (const auto& [text, expected] : cases) {
        PropertyMap properties;
        if (text != nullptr)
            properties[L"installFromCache"] = text;
        TEVEngineWin engine(&controller, log, L"C:\\p", properties, {});
        EXPECT_EQ(engine.GetInstallFromCache(), expected) << (text ? "value" : "absent");
    }
}

namespace {
// Records its id when it is deleted. The list is held by reference, so it must outlive the
// command.
class JournalCommand : public TEVCommand {
public:
    JournalCommand(LogAppender& logger, std::vector<int>& deleted, int id)
        : TEVCommand(logger), deleted(deleted), id(id)
    {
    }
    ~JournalCommand() override { deleted.push_back(id); }
    std::string GetCommandName() override { return "Journal"; }
    bool DoPerform() override { return true; }
    bool DoRollback() override { return true; }
    bool DoCommit() override { return true; }

private:
    std::vector<int>& deleted;
    int id;
};
} // namespace

// The engine owns the raw pointers in performedCommands. Ids pushed as 1, 2, 3 must come back as
// 3, 2, 1.
TEST(EngineDestruction, DeletesHeldCommandsLastFirstWithoutLogging)
{
    RecordingLog log;
    RecordingController controller;
    // Declared outside the inner block, because the engine's destructor fills it when that block
    // ends.
    std::vector<int> deleted;
    {
        TEVEngineWin engine(&controller, log, L"C:\\p", {}, {});
        for (int id = 1; id <= 3; ++id)
            engine.performedCommands.push_back(new JournalCommand(*engine.logger, deleted, id));
    }
    EXPECT_EQ(deleted, (std::vector<int>{3, 2, 1}));
    EXPECT_TRUE(log.messages.empty());
}

TEST(EngineExports, LeaveTheHostsMapAndCodesUnchanged)
{
    RecordingLog log;
    RecordingController controller;
    // The value holds a folder token, so expanding it in the caller's map instead of a copy would
    // show up in the comparison.
    const PropertyMap original{{L"Value", L"[ProgramFiles]\\x"}, {L"installMode", L"Install"}};
    PropertyMap properties = original;
    const std::vector<std::wstring> upgrades{L"OLD"};
    std::vector<std::wstring> codes = upgrades;
    TEVEngineDoPayloadOperation(controller, log, L"C:\\does-not-exist", properties, codes);
    TEVEngineDoPayloadOperation2(controller, log, L"CODE", properties);
    EXPECT_EQ(properties, original);
    EXPECT_EQ(codes, upgrades);
    // The count covers both calls, which reach the controller although the location does not
    // exist.
    EXPECT_EQ(controller.started, 2);
}
